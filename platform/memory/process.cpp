// Program start and end, the console and the environment of the in-memory
// half: ExitProgram removes the registered files and throws ProgramEnd,
// the console's bytes and the diagnostic lines are kept for the caller to
// read, and a key wait answers Enter at once.
#include "platform/memory/memory_state.h"
#include "platform/os.h"

#include <cstring>

MemoryPlatform memoryPlatform;

void ResetMemoryPlatform() {
    memoryPlatform = {};
    memory::handles.clear();
    memory::registered.clear();
    memory::FreeHeap();
}

std::vector<std::string> ConsoleLines() {
    std::vector<std::string> lines;
    std::string line;
    const std::string& bytes = memoryPlatform.console;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r') {
            line += bytes[i];
        } else if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            lines.push_back(line);
            line.clear();
            ++i;
        } else {
            // A count ends in a CR alone, and the next one overwrites it.
            while (!line.empty() && line.back() >= '0' && line.back() <= '9') line.pop_back();
        }
    }
    return lines;
}

void PlatformStart() {}
void ToolStart() {}
bool StandardStreamWasOpen(StandardStream) { return true; }

void ExitProgram(int code) {
    for (auto name = memory::registered.rbegin(); name != memory::registered.rend(); ++name)
        memoryPlatform.files.erase(*name);
    memory::registered.clear();
    throw ProgramEnd{code};
}

// No keyboard, so no break request ever arrives.
void ServeBreakRequest() {}
void DeferBreakToKeyWait() {}
void OsRequestBreak() {}

void ConsoleClear() {}
void OsConsoleWrite(const char* bytes, unsigned length) { memoryPlatform.console.append(bytes, length); }
void OsPollBreakKey() {}
const std::string_view OsTextLineEnd = "\n";
void OsCopyProgramText(const char* from, char* to, size_t length) { std::memcpy(to, from, length); }
bool ConsoleClosesWithProgram() { return memoryPlatform.consoleClosesWithProgram; }
uint8_t WaitKey() { return 13; }

const char* OsGetEnv(const char* variable) {
    const auto it = memoryPlatform.environment.find(variable);
    return it != memoryPlatform.environment.end() ? it->second.c_str() : nullptr;
}

void OsWriteDiagnostic(std::string_view line) { memoryPlatform.diagnostics.emplace_back(line); }

// As a crash would: the program's own files stay where they are.
void OsKillSelf() {
    memory::registered.clear();
    throw ProgramEnd{137};
}

int RunUntilExit(void (*program)()) {
    try {
        program();
    } catch (const ProgramEnd& end) {
        return end.code;
    }
    return -1;
}
