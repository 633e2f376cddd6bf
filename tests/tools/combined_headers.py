#!/usr/bin/python3
"""The combined patch program as an independent reader sees it: tvpack builds
a patch, Debian's pefile reads its Windows part, and the MZ header is read
here by hand. Any inconsistency fails: the PE's headers, sections and
alignment, its checksum over the whole file, e_lfanew, the header size that
holds the whole PE, the load image that ends where the payload begins, the
DOS program's fields and module, and what the Windows program must be (i686,
console, for Windows XP and later, only the DLLs of every Windows, an
asInvoker manifest).

Usage: combined_headers.py TVPACK SCRATCH_DIR
"""
import os
import struct
import subprocess
import sys

import pefile

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def build(tvpack, directory, name, *options):
    out = os.path.join(directory, name)
    subprocess.run([tvpack, "build", "--new", os.path.join(directory, "new"), "-o", out, *options], check=True)
    with open(out, "rb") as f:
        return f.read()


def main():
    tvpack, directory = sys.argv[1], sys.argv[2]
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "new"), "wb") as f:
        f.write(b"MZ" + b"".join(b"line %d of the new game\r\n" % i for i in range(5000)))
    patch = build(tvpack, directory, "combined.exe")
    dos = build(tvpack, directory, "dos.exe", "--dos-only")
    dos_program_length = u16(dos, 4) * 512 - (512 - u16(dos, 2)) % 512

    # The MZ header.
    header_bytes = u16(patch, 8) * 16
    last, pages = u16(patch, 2), u16(patch, 4)
    image = pages * 512 if last == 0 else (pages - 1) * 512 + last
    dos_header = u16(dos, 8) * 16
    dos_module = dos[dos_header:dos_program_length]
    check(patch[:2] == b"MZ", "MZ signature")
    check(u16(patch, 6) == 0, "e_crlc: no relocations")
    check(u16(patch, 0x18) == 0x40, "e_lfarlc is 0x40")
    for field in (0x0A, 0x0C, 0x0E, 0x10, 0x12, 0x14, 0x16):
        check(u16(patch, field) == u16(dos, field), "MZ field 0x%02X as the DOS program's" % field)
    check(image == header_bytes + len(dos_module), "load image: the header and the DOS module")
    check(patch[header_bytes:image] == dos_module, "the DOS module behind the header")
    # The payload from the end of the load image to the end of the file,
    # ending in its trailer.
    stream_length = struct.unpack_from("<I", patch, len(patch) - 8)[0]
    check(patch[-16:-8] == b"TVPCHK\x1a\x01", "check trailer at the end")
    check(image + stream_length + 16 == len(patch), "payload from the load image's end to the file's end")

    # The Windows program, by pefile.
    pe = pefile.PE(data=patch)
    check(not pe.get_warnings(), "pefile warnings: %s" % pe.get_warnings())
    opt = pe.OPTIONAL_HEADER
    e_lfanew = pe.DOS_HEADER.e_lfanew
    check(e_lfanew == struct.unpack_from("<I", patch, 0x3C)[0] and e_lfanew >= 0x40, "e_lfanew")
    file_alignment, section_alignment = opt.FileAlignment, opt.SectionAlignment
    for name, value in (("FileAlignment", file_alignment), ("SectionAlignment", section_alignment)):
        check(value & (value - 1) == 0 and value != 0, "%s is a power of two" % name)
    check(section_alignment >= file_alignment, "SectionAlignment at least FileAlignment")
    table_end = (e_lfanew + 4 + pe.FILE_HEADER.sizeof() + pe.FILE_HEADER.SizeOfOptionalHeader +
                 len(pe.sections) * 40)
    check(table_end <= opt.SizeOfHeaders, "the section table inside SizeOfHeaders")
    check(opt.SizeOfHeaders % file_alignment == 0, "SizeOfHeaders aligned")
    check(opt.SizeOfHeaders <= header_bytes, "the PE headers inside the MZ header")
    pe_end = opt.SizeOfHeaders
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode(errors="replace")
        if section.SizeOfRawData == 0:
            continue
        check(section.PointerToRawData % file_alignment == 0, "section %s aligned in the file" % name)
        check(section.PointerToRawData >= opt.SizeOfHeaders, "section %s behind the headers" % name)
        check(section.VirtualAddress % section_alignment == 0, "section %s aligned in memory" % name)
        pe_end = max(pe_end, section.PointerToRawData + section.SizeOfRawData)
    check(pe_end <= header_bytes, "every section inside the MZ header")
    check((pe_end + 15) // 16 * 16 == header_bytes, "e_cparhdr: the PE's bytes padded to 16")
    check(all(b == 0 for b in patch[pe_end:header_bytes]), "zeros between the PE and the DOS module")
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        if entry.struct.PointerToRawData:
            check(entry.struct.PointerToRawData + entry.struct.SizeOfData <= pe_end, "debug data inside the PE")
    security = opt.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    check(security.Size == 0, "no certificate")
    check(opt.CheckSum == pe.generate_checksum() and pe.verify_checksum(), "PE checksum over the whole file")

    # What the Windows program is.
    check(pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], "i686")
    check(opt.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"], "console program")
    check((opt.MajorSubsystemVersion, opt.MinorSubsystemVersion) == (5, 1), "subsystem version 5.01")
    check((opt.MajorOperatingSystemVersion, opt.MinorOperatingSystemVersion) == (5, 1), "OS version 5.01")
    dlls = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
    check(dlls <= {"kernel32.dll", "msvcrt.dll", "ntdll.dll"}, "only the DLLs of every Windows: %s" % sorted(dlls))
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    manifests = [resource for kind in (resources.entries if resources else [])
                 if kind.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]
                 for name in kind.directory.entries for resource in name.directory.entries]
    check(len(manifests) == 1, "one manifest")
    for resource in manifests:
        text = pe.get_data(resource.data.struct.OffsetToData, resource.data.struct.Size)
        check(b'level="asInvoker"' in text, "the manifest asks for the invoker's rights")

    for failure in failures:
        print("FAIL combined headers: " + failure)
    print("combined headers: %d checks failed" % len(failures) if failures else "combined headers: all sound")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
