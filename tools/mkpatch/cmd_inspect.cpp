/*
 * Reads a finished patch executable back, to list its layout, to verify it or to extract its
 * members. All three commands parse their arguments through parseInspectArgs, open the file and
 * fill a ContainerView with loadContainer; the helpers then work from that view. Listing prints
 * the layout and decodes no more than the head of the setup library, while verifying checks the
 * whole container. Extracting checks names and targets first, decodes each member through a
 * StagedMember into a staged file, and commits only after the last check has passed.
 */
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "cli.h"
#include "commands.h"
#include "container_file.h"
#include "cp1251.h"
#include "files.h"
#include "member_paths.h"
#include "member_rules.h"
#include "pe_image.h"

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
    "packed length, every CRC-32 when the patch records them, and no two members one\n"
    "file or a file and a folder of one name. Exit status 0 when sound, 1 with the\n"
    "reason otherwise. A sound patch that 'extract' could not write on this system (a\n"
    "name too long here, or a byte with no character) gets a warning saying why.\n"
    "\n"
    "  -h, --help   show this help\n";

const char* const kExtractHelp =
    "Usage: mkpatch extract FILE -C DIR [--force] [--setup-library OUT]\n"
    "\n"
    "Verifies a patch executable (as 'verify') and writes its members under DIR, creating\n"
    "folders as needed. All or nothing: every name is checked (as the patch checks it, and\n"
    "as a file name on this system) before anything is written; each member is decoded\n"
    "into a file of a temporary name beside its own, and only once every stream and\n"
    "checksum is found sound are the files renamed into place together. A damaged patch\n"
    "leaves DIR as it was. Nothing is written outside DIR, nor through a link inside it.\n"
    "\n"
    "  -C, --directory DIR    where to write the members (created if missing)\n"
    "  --force                replace members' files that already exist in DIR\n"
    "  --setup-library OUT    also write the unpacked setup library to OUT\n"
    "  -h, --help             show this help\n";

// Filled by parseInspectArgs for all three commands. `json` belongs to list; `force`, `directory`
// and `setupOut` belong to extract and keep their defaults elsewhere. An empty string means that
// the argument was not given.
struct InspectArgs {
    std::string file;
    bool json = false;
    bool force = false;
    std::string directory;
    std::string setupOut;
};

// Reads FILE plus the options the command allows.
bool parseInspectArgs(const std::string& command, const char* help, const Arguments& args,
                      size_t first, InspectArgs* out, int* exitCode)
{
    *exitCode = ExitUsage;
    // The exit code starts out as ExitUsage, so the error paths below only print and return false;
    // --help alone changes it.
    const bool extract = command == "extract";
    ArgumentReader reader(args, first);
    std::string arg, error;
    bool isOption;
    while (reader.next(&arg, &isOption)) {
        if (!isOption) {
            // One operand is allowed, and a second is refused rather than replacing the first.
            if (!out->file.empty()) {
                usageError(command, "unexpected argument '" + arg + "'");
                return false;
            }
            out->file = arg;
        } else if (arg == "-h" || arg == "--help") {
            fputs(help, stdout);
            *exitCode = ExitOk;
            // False here means "done", not "failed": the caller returns *exitCode, which is now
            // ExitOk.
            return false;
        } else if (command == "list" && arg == "--json") {
            // Each option is tested together with its command, so "verify --json" or "list
            // --force" falls through to the unknown option error.
            out->json = true;
        } else if (extract && arg == "--force") {
            out->force = true;
        } else if (extract && (arg == "-C" || arg == "--directory")) {
            if (!reader.value(arg, &out->directory, &error)) {
                usageError(command, error);
                return false;
            }
        } else if (extract && arg == "--setup-library") {
            if (!reader.value(arg, &out->setupOut, &error)) {
                usageError(command, error);
                return false;
            }
        } else {
            usageError(command, "unknown option '" + arg + "'");
            return false;
        }
    }
    // Tested after the loop, because FILE and the options may come in any order and --help has to
    // work without a FILE.
    if (out->file.empty()) {
        usageError(command, "no patch executable given");
        return false;
    }
    if (extract && out->directory.empty()) {
        usageError(command, "no target folder given (-C DIR)");
        return false;
    }
    return true;
}

// Whether the three members can all be installed: no two are one file, or a file and a
// folder of one name (the patch would overwrite one with the other, or fail half-way).
bool checkMemberClashes(const ContainerView& view, std::string* error)
{
    // Visits each pair once, with j before k, and stops at the first clash. The message names the
    // later member first and the one it collides with second.
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        for (size_t j = 0; j < k; ++j) {
            const MemberClash clash =
                memberClash(view.slots[j].name, strlen(view.slots[j].name), view.slots[k].name,
                            strlen(view.slots[k].name));
            if (clash != MemberClashNone) {
                *error = memberLabel(view, k) + ": cannot be extracted: " +
                         memberClashText(clash) + " " + memberLabel(view, j);
                return false;
            }
        }
    }
    return true;
}

// Every member's name as a relative path on this system. What fails here is a limit of
// this system, not of the patch: a name of 200 Cyrillic letters is 400 bytes in UTF-8,
// over what Linux allows, and still a name Windows takes.
bool memberHostPaths(const ContainerView& view, std::string paths[ArchiveMemberCount],
                     std::string* error)
{
#ifdef _WIN32
    const size_t componentLimit = 0;
#else
    const size_t componentLimit = HostComponentLimit;
#endif
    // Stops at the first name that does not fit, so after a false return `paths` may be filled
    // only in part. runExtract gives up in that case, and runVerify uses nothing but the result.
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const HostPathResult r = memberHostPath(view.slots[k].name, componentLimit, &paths[k]);
        if (r.status != HostPathOk) {
            *error = memberLabel(view, k) + ": cannot be extracted on this system: " +
                     hostPathText(r);
            return false;
        }
    }
    return true;
}

// The architecture of the module whose first bytes are data[0..size), or "" when they
// are not a Windows module's headers.
std::string moduleArchitecture(const uint8_t* data, size_t size)
{
    // Whatever keeps the headers from being read gives an empty string, which the listing shows as
    // null in JSON and as "not a Windows module" in the table.
    PeImage image;
    if (readPeHeaders(data, size, &image) != PeOk) return std::string();
    return peMachineText(image);
}

// Headers of the launcher and the setup library lie in their first few kilobytes.
const size_t kHeaderBytes = 64 * 1024;

// The read stops at the archive, so a small launcher is not read past its region: with the archive
// at offset 20,000 it takes 20,000 bytes, with the archive at 5,000,000 it takes 65,536. A failed
// read gives an empty result and does not fail the listing.
std::string launcherArchitecture(InputFile& file, const ContainerView& view)
{
    std::string error;
    std::vector<uint8_t> head(static_cast<size_t>(
        std::min<uint64_t>(kHeaderBytes, view.layout.archiveOffset)));
    if (!file.readAt(0, head.data(), head.size(), &error)) return std::string();
    return moduleArchitecture(head.data(), head.size());
}

// Decodes only the first bytes of the setup library: a forged size costs nothing.
std::string setupArchitecture(InputFile& file, const ContainerView& view)
{
    // The buffer has a fixed size whatever size the trailer records, and only the bytes reported
    // as decoded are examined.
    std::vector<uint8_t> head(kHeaderBytes);
    const size_t size = decodeSetupLibraryHead(file, view, head.data(), head.size());
    return moduleArchitecture(head.data(), size);
}

// A member's output, decoded straight into its staged file, which gives back what the
// decoder needs again.
class StagedMember : public DecodedSink {
public:
    // Borrows the folder, which has to outlive this object. The staged file must be opened on it
    // before decoding starts and closed afterwards by the caller.
    explicit StagedMember(TargetFolder* target) : target_(target) {}
    // Whether the failure was the file's: its message then names it, not the patch.
    bool failed() const { return failed_; }

    // Adds the bytes to the end of the staged file. False stops the member with the folder's
    // message in *error, and failed_ remembers where that message came from.
    bool take(const uint8_t* data, size_t size, std::string* error) override
    {
        failed_ = !target_->appendStaged(data, size, error);
        return !failed_;
    }
    // Reads back output written earlier, so the decoder's history can live in the file instead of
    // in memory.
    bool giveBack(uint64_t position, uint8_t* to, size_t size, std::string* error) override
    {
        failed_ = !target_->readStaged(position, to, size, error);
        return !failed_;
    }

private:
    TargetFolder* target_;
    bool failed_ = false;
};

const int kListFormatVersion = 1;

std::string jsonString(const std::string& utf8)
{
    std::string out = "\"";
    for (char ch : utf8) {
        // Where char is signed, a UTF-8 byte such as 0xD0 would be negative, pass the test for
        // less than 0x20 and be escaped as a control character.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            // Six characters and the terminating zero need seven of these eight bytes.
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// The null is written without quotes, so a reader can tell an unknown value from a text.
std::string jsonOrNull(const std::string& text)
{
    return text.empty() ? "null" : jsonString(text);
}

std::string ratioText(uint32_t packed, uint32_t unpacked)
{
    char text[32];
    // Multiplying by 100.0 makes the sum a floating-point one, so large 32-bit sizes cannot
    // overflow. 250 bytes out of 1000 give "25.0%", and an unpacked size of 0 gives "0.0%" instead
    // of a division by zero.
    snprintf(text, sizeof text, "%.1f%%",
             unpacked ? 100.0 * packed / static_cast<double>(unpacked) : 0.0);
    return text;
}

// The same proportion as a plain fraction for JSON: 250 of 1000 gives 0.25.
double ratio(uint32_t packed, uint32_t unpacked)
{
    return unpacked ? static_cast<double>(packed) / unpacked : 0.0;
}

// The launcher image: what precedes the integrity block, or the archive when there is none.
uint64_t launcherSizeOf(const ContainerView& view)
{
    // A recorded integrity block ends exactly where the archive begins, so taking its size off the
    // archive offset leaves the launcher alone.
    return view.layout.archiveOffset -
           (view.integrity == IntegrityPresent ? IntegrityBlockSize : 0);
}

// Where the container ends (before a signature) and its checksums, as JSON members.
void printIntegrityJson(const ContainerView& view)
{
    printf("  \"containerEnd\": %llu,\n", static_cast<unsigned long long>(view.layout.fileSize));
    // The key is printed even without checksums, so a reader can count on finding it. Each path
    // ends with a comma, so the caller has to print another member after this.
    if (view.integrity != IntegrityPresent) {
        printf("  \"integrity\": null,\n");
        return;
    }
    const IntegrityBlock& c = view.checksums;
    // The checksums are printed in decimal because JSON has no hexadecimal numbers.
    printf("  \"integrity\": {\"offset\": %llu, \"setupLibraryCrc32\": %u, "
           "\"memberCrc32\": [%u, %u, %u], \"archiveCrc32\": %u, \"payloadCrc32\": %u},\n",
           static_cast<unsigned long long>(view.layout.archiveOffset - IntegrityBlockSize),
           c.libraryCrc, c.memberCrc[0], c.memberCrc[1], c.memberCrc[2], c.archiveCrc,
           c.payloadCrc);
}

}  // namespace

// Gathers everything it needs before printing, so a file that cannot be opened or laid out leaves
// no half-written JSON object on stdout.
int runList(const Arguments& args, size_t first)
{
    InspectArgs a;
    int exitCode;
    if (!parseInspectArgs("list", kListHelp, args, first, &a, &exitCode)) return exitCode;
    InputFile file;
    ContainerView view;
    std::string error;
    // The || matters: loadContainer runs only on a file that was opened, and `error` holds the
    // message of whichever step failed.
    if (!file.open(a.file, UINT64_MAX, &error) || !loadContainer(file, &view, &error)) {
        return fail(error);
    }
    const ContainerLayout& l = view.layout;
    const PayloadTrailer& t = l.trailer;
    // Neither lookup can fail the command; an empty result is printed as unknown.
    const std::string launcherArch = launcherArchitecture(file, view);
    const std::string setupArch = setupArchitecture(file, view);
    if (a.json) {
        // formatVersion counts changes that could break a reader of this object; keys
        // added alongside the others do not.
        printf("{\n  \"formatVersion\": %d,\n", kListFormatVersion);
        printf("  \"file\": %s,\n  \"fileSize\": %llu,\n  \"launcherSize\": %llu,\n",
               jsonString(a.file).c_str(), static_cast<unsigned long long>(view.fileSize),
               static_cast<unsigned long long>(launcherSizeOf(view)));
        printf("  \"launcherArchitecture\": %s,\n", jsonOrNull(launcherArch).c_str());
        printIntegrityJson(view);
        printf("  \"trailer\": {\"unpackedSize\": %u, \"packedSize\": %u, \"magic\": %u},\n",
               t.unpackedSize, t.packedSize, t.magic);
        printf("  \"setupLibrary\": {\"offset\": %llu, \"packedSize\": %u, \"unpackedSize\": %u, "
               "\"ratio\": %.4f, \"architecture\": %s},\n",
               static_cast<unsigned long long>(l.payloadOffset), t.packedSize, t.unpackedSize,
               ratio(t.packedSize, t.unpackedSize), jsonOrNull(setupArch).c_str());
        printf("  \"archive\": {\"offset\": %llu, \"archiveLength\": %u, \"directorySize\": %u},\n",
               static_cast<unsigned long long>(l.archiveOffset), l.archiveLength,
               view.directorySize);
        printf("  \"members\": [\n");
        // JSON allows no comma after the last element, so the last member gets an empty string in
        // its place. Member offsets are counted from the start of the archive, and adding
        // archiveOffset turns them into file offsets.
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
    // Stands in for an empty architecture in the table, where JSON has null.
    const std::string unknown = "not a Windows module";
    printf("%s: %s bytes\n", a.file.c_str(), withSeparators(l.fileSize).c_str());
    printf("  launcher        %s bytes (%s)\n", withSeparators(launcherSizeOf(view)).c_str(),
           (launcherArch.empty() ? unknown : launcherArch).c_str());
    printf("  archive         %s bytes at offset %s, directory %u bytes\n",
           withSeparators(l.archiveLength).c_str(), withSeparators(l.archiveOffset).c_str(),
           view.directorySize);
    printf("  setup library   %s bytes packed to %s (%s) at offset %s (%s)\n",
           withSeparators(t.unpackedSize).c_str(), withSeparators(t.packedSize).c_str(),
           ratioText(t.packedSize, t.unpackedSize).c_str(),
           withSeparators(l.payloadOffset).c_str(),
           (setupArch.empty() ? unknown : setupArch).c_str());
    printf("  trailer         unpackedSize %u, packedSize %u, magic 0x%08X\n", t.unpackedSize,
           t.packedSize, t.magic);
    printf("\n  %12s %12s %7s  %s\n", "packed", "unpacked", "ratio", "name");
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const MemberSlot& s = view.slots[k];
        printf("  %12s %12s %7s  %s\n", withSeparators(s.packedSize).c_str(),
               withSeparators(s.unpackedSize).c_str(),
               ratioText(s.packedSize, s.unpackedSize).c_str(), cp1251ForDisplay(s.name).c_str());
    }
    return ExitOk;
}

// Prints nothing on stdout until every check has passed, so a damaged patch leaves only the error
// on stderr and ExitFailure as the status.
int runVerify(const Arguments& args, size_t first)
{
    InspectArgs a;
    int exitCode;
    if (!parseInspectArgs("verify", kVerifyHelp, args, first, &a, &exitCode)) return exitCode;
    InputFile file;
    ContainerView view;
    std::string error;
    if (!file.open(a.file, UINT64_MAX, &error) || !loadContainer(file, &view, &error)) {
        return fail(error);
    }
    // The container is verified first, so the names are compared for clashes only once the
    // container itself has passed.
    if (!verifyContainer(file, view, &error) || !checkMemberClashes(view, &error)) {
        return fail(a.file + ": " + error);
    }
    // The patch is sound; that `extract` could not write it here is said, not failed.
    std::string paths[ArchiveMemberCount];
    // The paths themselves are not used here, only whether all of them could be made. A failure
    // changes the message but not the exit status.
    const bool extractable = memberHostPaths(view, paths, &error);
    if (!extractable) warn(a.file + ": " + error);
    // Summed in 64 bits, because three sizes of up to 4 GiB each do not fit in 32.
    uint64_t total = 0;
    for (const MemberSlot& s : view.slots) total += s.unpackedSize;
    printf("%s: ok (3 members, %s bytes unpacked; setup library %s bytes; %s)%s\n",
           a.file.c_str(), withSeparators(total).c_str(),
           withSeparators(view.layout.trailer.unpackedSize).c_str(),
           view.integrity == IntegrityPresent ? "every CRC-32 matches" : "no checksums recorded",
           extractable ? "" : "; cannot be extracted on this system");
    return ExitOk;
}

// The order of the steps carries the promise to leave the folder as it was: checks that need no
// member data, then staging, then the stored bytes, and the commits last. A new check that can
// fail belongs before the first commit.
int runExtract(const Arguments& args, size_t first)
{
    InspectArgs a;
    int exitCode;
    if (!parseInspectArgs("extract", kExtractHelp, args, first, &a, &exitCode)) return exitCode;
    InputFile source;
    ContainerView view;
    std::string error;
    if (!source.open(a.file, UINT64_MAX, &error) || !loadContainer(source, &view, &error)) {
        return fail(error);
    }

    // What needs no decoding is checked before anything is written: the directory, the
    // names as host paths, the outputs and what already lies in DIR; and the setup
    // library, which is small. The members are then decoded and checked straight into
    // their staged files, and the stored bytes checked last: whatever fails, the staged
    // files and the folders made for them go, and DIR stays as it was.
    std::string paths[ArchiveMemberCount];
    // Receives the unpacked setup library only when --setup-library asks for it. Otherwise the
    // check gets a null pointer and the library is verified without keeping a copy.
    DecodedCopy setup;
    if (!checkDirectory(view, &error) || !checkMemberClashes(view, &error) ||
        !memberHostPaths(view, paths, &error) ||
        !checkSetupLibrary(source, view, a.setupOut.empty() ? nullptr : &setup, &error)) {
        return fail(a.file + ": " + error);
    }
    OutputFile library;
    // Prepared before any member is decoded, so an output that cannot be used is reported before
    // the long part of the work.
    if (!a.setupOut.empty() && !library.prepare(a.setupOut, {&source}, &error)) {
        return fail(error);
    }
    TargetFolder target;
    if (!target.open(a.directory, &error)) return fail(error);
    // Collects all the files in the way, so that one message can list them together. A folder, a
    // link or another kind of entry ends the command at once instead.
    std::string existing;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        std::string where;
        switch (target.inspect(paths[k], &where)) {
        case TargetFolder::Entry::Missing:
            break;
        case TargetFolder::Entry::File:
            existing += (existing.empty() ? "" : ", ") + where;
            break;
        case TargetFolder::Entry::Folder:
            return fail(memberLabel(view, k) + ": " + where + " is a folder");
        case TargetFolder::Entry::Link:
            return fail(memberLabel(view, k) + ": refusing to write through the link " + where);
        case TargetFolder::Entry::Other:
            return fail(memberLabel(view, k) + ": " + where +
                        " is in the way (neither a missing name nor a file)");
        }
    }
    // Comes after the loop so that --force covers existing files only: the folders, links and
    // other entries refused above stay refused with it.
    if (!existing.empty() && !a.force) {
        return fail("these files exist and would be replaced (--force replaces them): " +
                    existing);
    }

    // A few MiB of each stream in memory at a time; the files appear together at the end.
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        // A new sink for each member, so that failed() speaks of this one alone.
        StagedMember member(&target);
        if (!target.openStaged(paths[k], &error)) return fail(error);
        if (!checkMember(source, view, k, &member, &error)) {
            // An error from the staged file already names that file. One from the decoding
            // concerns the patch, so the patch's name goes in front.
            return fail(member.failed() ? error : a.file + ": " + error);
        }
        // One staged file is open at a time, so it has to be closed before the next round opens
        // another.
        if (!target.closeStaged(&error)) return fail(error);
    }
    // The last check before anything is committed: a mismatch here still returns with only staged
    // files written.
    if (!checkStoredBytes(source, view, &error)) return fail(a.file + ": " + error);
    if (!a.setupOut.empty()) {
        // The copy is passed on piece by piece. The lambda returns false when a write fails, with
        // the reason in the same `error` that eachPiece reports through, so one test covers both
        // reading and writing.
        const bool written = setup.eachPiece(
            [&library, &error](const uint8_t* data, size_t size) { return library.write(data, size, &error); },
            &error);
        if (!written) return fail(error);
    }
    // The members are committed before the library, so if their commit fails the command returns
    // without committing the library either.
    if (!target.commit(&error)) return fail(error);
    if (!a.setupOut.empty() && !library.commit(&error)) return fail(error);
    // Printed only after the commits, so each line names a file that is already in place.
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        printf("%s (%s bytes)\n", paths[k].c_str(),
               withSeparators(view.slots[k].unpackedSize).c_str());
    }
    if (!a.setupOut.empty()) {
        printf("setup library: %s (%s bytes)\n", a.setupOut.c_str(),
               withSeparators(view.layout.trailer.unpackedSize).c_str());
    }
    return ExitOk;
}
