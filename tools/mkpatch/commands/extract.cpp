#include <stdio.h>

#include "cli.h"
#include "commands/commands.h"
#include "commands/inspect_args.h"
#include "commands/member_checks.h"
#include "container/container_file.h"
#include "integrity.h"
#include "io/cleanup_list.h"
#include "io/output_file.h"
#include "io/target_folder.h"

namespace {

const char* const kExtractHelp =
    "Usage: mkpatch extract FILE -C DIR [--base OLD] [--force] [--setup-library OUT] [--quiet]\n"
    "\n"
    "Verifies a patch executable (as 'verify') and writes its members under DIR, creating\n"
    "folders as needed. All or nothing: every name is checked (as the patch checks it, and\n"
    "as a file name on this system), and every output against the others and against\n"
    "FILE, before anything is written; each member is decoded into a file beside its own\n"
    "(with no name, where the system allows), and only once every stream and checksum is\n"
    "found sound do the files go in place together. A damaged patch leaves DIR as it was;\n"
    "so does a file that cannot be put in place, or an interruption (SIGINT, SIGTERM,\n"
    "SIGHUP) while they go: those already placed are taken back, the ones they replaced\n"
    "restored. Nothing is written outside DIR, nor through a link inside it. A member\n"
    "coded against its old file (a delta, made by 'build --base') is decoded against\n"
    "that file in OLD, checked first (size, then CRC-32); a patch with deltas is refused\n"
    "without --base, before anything is written.\n"
    "\n"
    "  -C, --directory DIR    where to write the members (created if missing)\n"
    "  --base OLD             the game folder of the version the patch updates (may be DIR\n"
    "                         itself, with --force: the old files are read before any is\n"
    "                         replaced)\n"
    "  --force                replace members' files that already exist in DIR\n"
    "  --setup-library OUT    also write the unpacked setup library to OUT (which may lie\n"
    "                         in DIR: DIR is created first)\n"
    "  -q, --quiet            print nothing but errors\n"
    "  -h, --help             show this help\n";

// A member's output, decoded straight into its staged file, which gives back what the
// decoder needs again.
class StagedMember : public DecodedSink {
public:
    explicit StagedMember(TargetFolder* target) : target_(target) {}
    // Whether the failure was the file's: its message then names it, not the patch.
    bool failed() const { return failed_; }

    bool take(const uint8_t* data, size_t size, std::string* error) override
    {
        failed_ = !target_->appendStaged(data, size, error);
        return !failed_;
    }
    bool giveBack(uint64_t position, uint8_t* to, size_t size, std::string* error) override
    {
        failed_ = !target_->readStaged(position, to, size, error);
        return !failed_;
    }

private:
    TargetFolder* target_;
    bool failed_ = false;
};

// The setup library's output against the members': it may be none of their files, and
// stand in the way of none of their folders, whatever names lead to it (a link, "..", a
// hard link to a member's file).
bool checkLibraryOutput(TargetFolder* target, const ContainerView& view,
                        const std::string paths[ArchiveMemberCount], const OutputFile& library,
                        const std::string& shown, std::string* error)
{
    if (library.straight()) return true;  // a device or FIFO: no member is one
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        switch (target->overlap(paths[k], library.target())) {
        case TargetFolder::Overlap::None:
            break;
        case TargetFolder::Overlap::SameFile:
            *error = "the setup library's output " + shown + " is the file of " +
                     memberLabel(view, k) + "; give it another name";
            return false;
        case TargetFolder::Overlap::InTheWay:
            *error = "the setup library's output " + shown + " is in the way of " +
                     memberLabel(view, k) + ", which needs a folder there";
            return false;
        }
    }
    return true;
}

// What an extraction holds from its first check to the end: the patch, the old files,
// DIR with the members' staged files, and the setup library's output. Whatever is not
// placed at the end goes when it goes (the members are declared in the order in which
// they are taken, so that they go in the reverse).
struct Extraction {
    InputFile source;
    ContainerView view;
    std::string error;
    std::string paths[ArchiveMemberCount];
    DecodedCopy setup;
    InputFile oldFiles[ArchiveMemberCount];
    OldFile readers[ArchiveMemberCount];
    const OldFile* olds[ArchiveMemberCount] = {};
    TargetFolder target;
    OutputFile library;
};

// Each step below returns ExitOk when the extraction goes on, else the exit code once its
// message is out.

// The patch, read and its directory, names and setup library checked.
int readPatch(const InspectArgs& a, Extraction& x)
{
    if (!x.source.open(a.file, UINT64_MAX, &x.error) || !loadContainer(x.source, &x.view, &x.error)) {
        return fail(x.error);
    }
    if (!checkDirectory(x.view, &x.error) || !checkMemberClashes(x.view, &x.error) ||
        !memberHostPaths(x.view, x.paths, &x.error) ||
        !checkSetupLibrary(x.source, x.view, a.setupOut.empty() ? nullptr : &x.setup, &x.error)) {
        return fail(a.file + ": " + x.error);
    }
    return ExitOk;
}

// The deltas' old files, checked before anything is written; without them a delta
// cannot be made at all.
int openBases(const InspectArgs& a, Extraction& x)
{
    if (a.baseDir.empty()) {
        std::string deltas;
        for (size_t k = 0; k < ArchiveMemberCount; ++k) {
            if (codingIsDelta(memberCoding(x.view, k))) deltas += (deltas.empty() ? "" : ", ") + memberLabel(x.view, k);
        }
        if (!deltas.empty()) {
            return fail(a.file + ": " + deltas + " coded against the old game files: give --base OLD, "
                        "the game folder the patch updates");
        }
    } else if (!openOldFiles(x.view, a.baseDir, x.paths, x.oldFiles, x.readers, x.olds, &x.error)) {
        return fail(x.error);
    }
    return ExitOk;
}

// DIR and the outputs: what already lies at each member's name, and where the setup
// library goes.
int checkOutputs(const InspectArgs& a, Extraction& x)
{
    // DIR first, so that the setup library may go inside it.
    if (!x.target.open(a.directory, &x.error)) return fail(x.error);
    if (!a.setupOut.empty() && !x.library.prepare(a.setupOut, {&x.source}, &x.error)) {
        return fail(x.error);
    }
    std::string existing;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        std::string where;
        switch (x.target.inspect(x.paths[k], &where)) {
        case TargetFolder::Entry::Missing:
            break;
        case TargetFolder::Entry::File:
            if (sameFile(x.target.reach(x.paths[k]).back().entry, x.source.identity())) {
                return fail(memberLabel(x.view, k) + ": " + where + " is the patch being extracted; "
                            "it would be destroyed");
            }
            existing += (existing.empty() ? "" : ", ") + where;
            break;
        case TargetFolder::Entry::Folder:
            return fail(memberLabel(x.view, k) + ": " + where + " is a folder");
        case TargetFolder::Entry::Link:
            return fail(memberLabel(x.view, k) + ": refusing to write through the link " + where);
        case TargetFolder::Entry::Other:
            return fail(memberLabel(x.view, k) + ": " + where +
                        " is in the way (neither a missing name nor a file)");
        }
    }
    if (!a.setupOut.empty() && !checkLibraryOutput(&x.target, x.view, x.paths, x.library, a.setupOut, &x.error)) {
        return fail(x.error);
    }
    if (!existing.empty() && !a.force) {
        return fail("these files exist and would be replaced (--force replaces them): " +
                    existing);
    }
    return ExitOk;
}

// Decodes every member into its staged file, checks the stored bytes, and writes the
// setup library to its own.
int decodeStaged(const InspectArgs& a, Extraction& x)
{
    // A few MiB of each stream in memory at a time; the files appear together at the end.
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        StagedMember member(&x.target);
        if (!x.target.openStaged(x.paths[k], &x.error)) return fail(x.error);
        if (!checkMember(x.source, x.view, k, &member, x.olds[k], &x.error)) {
            return fail(member.failed() ? x.error : a.file + ": " + x.error);
        }
        if (!x.target.closeStaged(&x.error)) return fail(x.error);
    }
    if (!checkStoredBytes(x.source, x.view, &x.error)) return fail(a.file + ": " + x.error);
    // The old files may be the very ones the members replace (OLD being DIR).
    for (InputFile& old : x.oldFiles) old.close();
    if (!a.setupOut.empty()) {
        std::string& error = x.error;
        OutputFile& library = x.library;
        const bool written = x.setup.eachPiece(
            [&library, &error](const uint8_t* data, size_t size) { return library.write(data, size, &error); },
            &error);
        if (!written) return fail(error);
    }
    return ExitOk;
}

// Every file goes in place, or none: an interruption meanwhile waits for the renames
// to end, and then undoes them all.
int placeAll(const InspectArgs& a, Extraction& x)
{
    deferSignals();
    bool placed = x.target.place(&x.error);
    if (placed && !a.setupOut.empty() && !x.library.place(&x.error)) {
        x.target.undo();
        placed = false;
    }
    if (placed && pendingSignal() != 0) {
        x.library.undo();
        x.target.undo();
    } else if (placed) {
        x.target.finish();
        x.library.finish();
    }
    resumeSignals();
    if (!placed) return fail(x.error);
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        summary("%s (%s bytes)\n", x.paths[k].c_str(),
                withSeparators(x.view.slots[k].unpackedSize).c_str());
    }
    if (!a.setupOut.empty()) {
        summary("setup library: %s (%s bytes)\n", a.setupOut.c_str(),
                withSeparators(x.view.layout.trailer.unpackedSize).c_str());
    }
    return ExitOk;
}

}  // namespace

int runExtract(const Arguments& args, size_t first)
{
    InspectArgs a;
    int exitCode;
    if (!parseInspectArgs("extract", kExtractHelp, args, first, &a, &exitCode)) return exitCode;
    // What needs no decoding is checked before anything is written: the directory, the
    // names as host paths, the outputs and what already lies in DIR; and the setup
    // library, which is small. The members are then decoded and checked straight into
    // their staged files, and the stored bytes checked last: whatever fails, the staged
    // files and the folders made for them go, and DIR stays as it was.
    Extraction x;
    int code = readPatch(a, x);
    if (code == ExitOk) code = openBases(a, x);
    if (code == ExitOk) code = checkOutputs(a, x);
    if (code == ExitOk) code = decodeStaged(a, x);
    if (code == ExitOk) code = placeAll(a, x);
    return code;
}
