#include <stdio.h>
#include <string.h>

#include "cli.h"
#include "commands.h"
#include "container_file.h"
#include "cp1251.h"
#include "files.h"

namespace {

const char* const kListHelp =
    "Usage: mkpatch list FILE [--json]\n"
    "\n"
    "Shows a patch executable's trailer, archive and members (names in UTF-8), with each\n"
    "member's packed and unpacked size. Reads only the layout; 'verify' decodes the streams.\n"
    "\n"
    "  --json       print one JSON object instead of a table\n"
    "  -h, --help   show this help\n";

const char* const kVerifyHelp =
    "Usage: mkpatch verify FILE\n"
    "\n"
    "Checks a patch executable through and through: the trailer and archive layout, the\n"
    "directory, every member name, every packed stream (the setup library and each\n"
    "member) decoding to exactly its recorded size and ending at exactly its recorded\n"
    "packed length, and, when the patch records them, every CRC-32. Exit status 0 when\n"
    "sound, 1 with the reason otherwise.\n"
    "\n"
    "  -h, --help   show this help\n";

const char* const kExtractHelp =
    "Usage: mkpatch extract FILE -C DIR [--setup-library OUT]\n"
    "\n"
    "Verifies a patch executable (as 'verify') and writes its members under DIR, creating\n"
    "folders as needed. Names are checked as the patch checks them, so nothing is written\n"
    "outside DIR; each file is written under a temporary name and renamed into place.\n"
    "\n"
    "  -C, --directory DIR    where to write the members (created if missing)\n"
    "  --setup-library OUT    also write the unpacked setup library to OUT\n"
    "  -h, --help             show this help\n";

// Reads "FILE" plus the options a command allows; returns -1 to go on, else an exit code.
struct InspectArgs {
    std::string file;
    bool json = false;
    std::string directory;
    std::string setupOut;
};

int parseInspect(const std::string& command, const char* help, const Arguments& args,
                 size_t first, InspectArgs* out)
{
    ArgumentReader reader(args, first);
    std::string arg, error;
    bool isOption;
    while (reader.next(&arg, &isOption)) {
        if (!isOption) {
            if (!out->file.empty()) return usageError(command, "unexpected argument '" + arg + "'");
            out->file = arg;
        } else if (arg == "-h" || arg == "--help") {
            fputs(help, stdout);
            return ExitOk;
        } else if (command == "list" && arg == "--json") {
            out->json = true;
        } else if (command == "extract" && (arg == "-C" || arg == "--directory")) {
            if (!reader.value(arg, &out->directory, &error)) return usageError(command, error);
        } else if (command == "extract" && arg == "--setup-library") {
            if (!reader.value(arg, &out->setupOut, &error)) return usageError(command, error);
        } else {
            return usageError(command, "unknown option '" + arg + "'");
        }
    }
    if (out->file.empty()) return usageError(command, "no patch executable given");
    if (command == "extract" && out->directory.empty()) {
        return usageError(command, "no target folder given (-C DIR)");
    }
    return -1;
}

std::string jsonString(const std::string& utf8)
{
    std::string out = "\"";
    for (char ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string ratioText(uint32_t packed, uint32_t unpacked)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f%%",
             unpacked ? 100.0 * packed / static_cast<double>(unpacked) : 0.0);
    return text;
}

double ratio(uint32_t packed, uint32_t unpacked)
{
    return unpacked ? static_cast<double>(packed) / unpacked : 0.0;
}

// The launcher image: what precedes the integrity block, or the archive when there is none.
uint64_t launcherSizeOf(const ContainerView& view)
{
    return view.layout.archiveOffset -
           (view.integrity == IntegrityPresent ? IntegrityBlockSize : 0);
}

// Where the container ends (before a signature) and its checksums, as JSON members.
void printIntegrityJson(const ContainerView& view)
{
    printf("  \"containerEnd\": %llu,\n", static_cast<unsigned long long>(view.layout.fileSize));
    if (view.integrity != IntegrityPresent) {
        printf("  \"integrity\": null,\n");
        return;
    }
    const IntegrityBlock& c = view.checksums;
    printf("  \"integrity\": {\"offset\": %llu, \"setupLibraryCrc32\": %u, "
           "\"memberCrc32\": [%u, %u, %u], \"archiveCrc32\": %u, \"payloadCrc32\": %u},\n",
           static_cast<unsigned long long>(view.layout.archiveOffset - IntegrityBlockSize),
           c.libraryCrc, c.memberCrc[0], c.memberCrc[1], c.memberCrc[2], c.archiveCrc,
           c.payloadCrc);
}

}  // namespace

int runList(const Arguments& args, size_t first)
{
    InspectArgs a;
    const int parsed = parseInspect("list", kListHelp, args, first, &a);
    if (parsed >= 0) return parsed;
    ContainerView view;
    std::string error;
    if (!loadContainer(a.file, &view, &error)) return fail(error);
    const ContainerLayout& l = view.layout;
    const PayloadTrailer& t = l.trailer;
    if (a.json) {
        printf("{\n  \"file\": %s,\n  \"fileSize\": %llu,\n  \"launcherSize\": %llu,\n",
               jsonString(a.file).c_str(), static_cast<unsigned long long>(view.fileSize),
               static_cast<unsigned long long>(launcherSizeOf(view)));
        printIntegrityJson(view);
        printf("  \"trailer\": {\"unpackedSize\": %u, \"packedSize\": %u, \"magic\": %u},\n",
               t.unpackedSize, t.packedSize, t.magic);
        printf("  \"setupLibrary\": {\"offset\": %llu, \"packedSize\": %u, \"unpackedSize\": %u, "
               "\"ratio\": %.4f},\n",
               static_cast<unsigned long long>(l.payloadOffset), t.packedSize, t.unpackedSize,
               ratio(t.packedSize, t.unpackedSize));
        printf("  \"archive\": {\"offset\": %llu, \"archiveLength\": %u, \"directorySize\": %u},\n",
               static_cast<unsigned long long>(l.archiveOffset), l.archiveLength,
               view.directorySize);
        printf("  \"members\": [\n");
        for (size_t k = 0; k < ArchiveMemberCount; ++k) {
            const MemberSlot& s = view.slots[k];
            printf("    {\"name\": %s, \"offset\": %llu, \"packedSize\": %u, \"unpackedSize\": %u, "
                   "\"ratio\": %.4f}%s\n",
                   jsonString(cp1251ToUtf8Lossy(s.name)).c_str(),
                   static_cast<unsigned long long>(l.archiveOffset + view.memberOffsets[k]),
                   s.packedSize, s.unpackedSize, ratio(s.packedSize, s.unpackedSize),
                   k + 1 < ArchiveMemberCount ? "," : "");
        }
        printf("  ]\n}\n");
        return ExitOk;
    }
    printf("%s: %s bytes\n", a.file.c_str(), withSeparators(l.fileSize).c_str());
    printf("  launcher        %s bytes\n", withSeparators(launcherSizeOf(view)).c_str());
    printf("  archive         %s bytes at offset %s, directory %u bytes\n",
           withSeparators(l.archiveLength).c_str(), withSeparators(l.archiveOffset).c_str(),
           view.directorySize);
    printf("  setup library   %s bytes packed to %s (%s) at offset %s\n",
           withSeparators(t.unpackedSize).c_str(), withSeparators(t.packedSize).c_str(),
           ratioText(t.packedSize, t.unpackedSize).c_str(),
           withSeparators(l.payloadOffset).c_str());
    printf("  trailer         unpackedSize %u, packedSize %u, magic 0x%08X\n", t.unpackedSize,
           t.packedSize, t.magic);
    printf("\n  %12s %12s %7s  %s\n", "packed", "unpacked", "ratio", "name");
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const MemberSlot& s = view.slots[k];
        printf("  %12s %12s %7s  %s\n", withSeparators(s.packedSize).c_str(),
               withSeparators(s.unpackedSize).c_str(),
               ratioText(s.packedSize, s.unpackedSize).c_str(), cp1251ToUtf8Lossy(s.name).c_str());
    }
    return ExitOk;
}

int runVerify(const Arguments& args, size_t first)
{
    InspectArgs a;
    const int parsed = parseInspect("verify", kVerifyHelp, args, first, &a);
    if (parsed >= 0) return parsed;
    ContainerView view;
    std::string error;
    if (!loadContainer(a.file, &view, &error)) return fail(error);
    if (!verifyContainer(view, nullptr, nullptr, &error)) return fail(a.file + ": " + error);
    uint64_t total = 0;
    for (const MemberSlot& s : view.slots) total += s.unpackedSize;
    printf("%s: ok (3 members, %s bytes unpacked; setup library %s bytes; %s)\n", a.file.c_str(),
           withSeparators(total).c_str(), withSeparators(view.layout.trailer.unpackedSize).c_str(),
           view.integrity == IntegrityPresent ? "every CRC-32 matches" : "no checksums recorded");
    return ExitOk;
}

int runExtract(const Arguments& args, size_t first)
{
    InspectArgs a;
    const int parsed = parseInspect("extract", kExtractHelp, args, first, &a);
    if (parsed >= 0) return parsed;
    ContainerView view;
    std::string error;
    if (!loadContainer(a.file, &view, &error)) return fail(error);
    Decoded library;
    Decoded members[ArchiveMemberCount];
    if (!verifyContainer(view, &library, members, &error)) return fail(a.file + ": " + error);

    // Every name becomes a host path before anything is written.
    std::string paths[ArchiveMemberCount];
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const Cp1251Result r = cp1251ToUtf8(view.slots[k].name, &paths[k]);
        if (!r.ok) {
            return fail(memberLabel(view, k) + ": byte 0x98 at " + std::to_string(r.offset) +
                        " has no character in code page 1251");
        }
        for (char& c : paths[k]) {
            if (c == '\\') c = '/';
        }
    }
    // Every folder before any file, so that a folder that cannot be made (or a link in
    // the way) stops the command before a member is written.
    if (!makeDirectoryTree(a.directory, &error)) return fail(error);
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const size_t slash = paths[k].rfind('/');
        if (slash != std::string::npos &&
            !makeDirectoriesUnder(a.directory, paths[k].substr(0, slash), &error)) {
            return fail(memberLabel(view, k) + ": " + error);
        }
    }
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        if (!writeFileReplacing(joinPath(a.directory, paths[k]), members[k].data.get(),
                                members[k].size, &error)) {
            return fail(memberLabel(view, k) + ": " + error);
        }
        printf("%s (%s bytes)\n", paths[k].c_str(), withSeparators(members[k].size).c_str());
    }
    if (!a.setupOut.empty()) {
        if (!writeFileReplacing(a.setupOut, library.data.get(), library.size, &error)) {
            return fail(error);
        }
        printf("setup library: %s (%s bytes)\n", a.setupOut.c_str(),
               withSeparators(library.size).c_str());
    }
    return ExitOk;
}
