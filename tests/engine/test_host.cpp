/*
 * Connects the engine's argument-free callbacks to one TestHost, which the hooks find through
 * SessionContext. During Run, ReadBlockHook copies input into inBlock and WriteBlockHook collects
 * outBlock, both logging the work area's counters as they go. Stop throws through the engine back
 * to Run. SetInput must come before PreloadFirstBlock, which consumes from it, and keeps only a
 * view, so the caller's bytes must outlive the run.
 */
#include "test_host.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {
TestHost& ActiveHost() { return *static_cast<TestHost*>(SessionContext()); }
}  // namespace

TestHost::TestHost() : area_(std::make_unique<WorkArea>()) {
    std::memset(area_.get(), 0xA5, sizeof(WorkArea));
    // The fill pattern would leave inFill nonzero, which means that a block is already loaded and
    // no first ReadBlock is needed.
    area_->inFill = 0;
    area_->outCapacity = 0;
    session_.area = area_.get();
    session_.host = {ReadBlockHook, WriteBlockHook, Stop, this};
    session_.stopOnOverrun = false;
}

TestHost::~TestHost() = default;

void TestHost::SetInput(std::span<const uint8_t> input, unsigned chunk) {
    input_ = input;
    inputPos_ = 0;
    // A chunk of 0 becomes 1, because an empty delivery means the end of the input.
    chunk_ = std::clamp(chunk, 1u, BlockSize);
}

void TestHost::PreloadFirstBlock(unsigned count) {
    const size_t n = std::min<size_t>(count, input_.size() - inputPos_);
    std::memcpy(area_->inBlock, input_.data() + inputPos_, n);
    inputPos_ += n;
    area_->inFill = static_cast<uint16_t>(n);
    CountPreloaded(session_, area_->inFill);
}

void TestHost::ReadBlockHook() {
    TestHost& h = ActiveHost();
    WorkArea& w = *h.area_;
    if (w.inPos != 0) throw std::logic_error("ReadBlock called with inPos not 0");
    const size_t n = std::min<size_t>(h.chunk_, h.input_.size() - h.inputPos_);
    // At the end of the input inBlock stays as it was, so reading on repeats its first byte.
    if (n != 0) std::memcpy(w.inBlock, h.input_.data() + h.inputPos_, n);
    h.inputPos_ += n;
    w.inFill = static_cast<uint16_t>(n);
    h.reads_.push_back({w.inFill, w.plainCount, w.producedCount});
}

void TestHost::WriteBlockHook() {
    TestHost& h = ActiveHost();
    const WorkArea& w = *h.area_;
    h.writes_.push_back({w.outFill, w.producedCount, w.plainCount, w.packedCount});
    h.output_.insert(h.output_.end(), w.outBlock, w.outBlock + w.outFill);
}

void TestHost::Stop() { throw StreamStopped{}; }

void TestHost::Run(const std::function<void()>& body) {
    try {
        const SessionInstalled installed(session_);
        body();
    } catch (const StreamStopped&) {
        // The session has marked itself stopped.
    }
}

void TestHost::Compress(uint32_t declaredLength) {
    area_->declaredLength = declaredLength;
    Run(CompressStream);
}

void TestHost::Expand() { Run(ExpandStream); }

uint64_t TestHost::BytesTaken() const { return SessionStreamUse(session_).bytesTaken; }

StreamVerdict TestHost::Verdict() const { return SessionVerdict(session_, input_.size()); }

// The terminating zero is left out, and a zero inside the text ends it early.
std::vector<uint8_t> FromText(const char* text) {
    const size_t n = std::strlen(text);
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(text), reinterpret_cast<const uint8_t*>(text) + n);
}
