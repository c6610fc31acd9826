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

}  // namespace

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
    DecodedCopy setup;
    if (!checkDirectory(view, &error) || !checkMemberClashes(view, &error) ||
        !memberHostPaths(view, paths, &error) ||
        !checkSetupLibrary(source, view, a.setupOut.empty() ? nullptr : &setup, &error)) {
        return fail(a.file + ": " + error);
    }
    // The deltas' old files, checked before anything is written; without them a delta
    // cannot be made at all.
    InputFile oldFiles[ArchiveMemberCount];
    OldFile readers[ArchiveMemberCount];
    const OldFile* olds[ArchiveMemberCount] = {};
    if (a.baseDir.empty()) {
        std::string deltas;
        for (size_t k = 0; k < ArchiveMemberCount; ++k) {
            if (codingIsDelta(memberCoding(view, k))) deltas += (deltas.empty() ? "" : ", ") + memberLabel(view, k);
        }
        if (!deltas.empty()) {
            return fail(a.file + ": " + deltas + " coded against the old game files: give --base OLD, "
                        "the game folder the patch updates");
        }
    } else if (!openOldFiles(view, a.baseDir, paths, oldFiles, readers, olds, &error)) {
        return fail(error);
    }
    // DIR first, so that the setup library may go inside it.
    TargetFolder target;
    if (!target.open(a.directory, &error)) return fail(error);
    OutputFile library;
    if (!a.setupOut.empty() && !library.prepare(a.setupOut, {&source}, &error)) {
        return fail(error);
    }
    std::string existing;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        std::string where;
        switch (target.inspect(paths[k], &where)) {
        case TargetFolder::Entry::Missing:
            break;
        case TargetFolder::Entry::File:
            if (sameFile(target.reach(paths[k]).back().entry, source.identity())) {
                return fail(memberLabel(view, k) + ": " + where + " is the patch being extracted; "
                            "it would be destroyed");
            }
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
    if (!a.setupOut.empty() && !checkLibraryOutput(&target, view, paths, library, a.setupOut, &error)) {
        return fail(error);
    }
    if (!existing.empty() && !a.force) {
        return fail("these files exist and would be replaced (--force replaces them): " +
                    existing);
    }

    // A few MiB of each stream in memory at a time; the files appear together at the end.
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        StagedMember member(&target);
        if (!target.openStaged(paths[k], &error)) return fail(error);
        if (!checkMember(source, view, k, &member, olds[k], &error)) {
            return fail(member.failed() ? error : a.file + ": " + error);
        }
        if (!target.closeStaged(&error)) return fail(error);
    }
    if (!checkStoredBytes(source, view, &error)) return fail(a.file + ": " + error);
    // The old files may be the very ones the members replace (OLD being DIR).
    for (InputFile& old : oldFiles) old.close();
    if (!a.setupOut.empty()) {
        const bool written = setup.eachPiece(
            [&library, &error](const uint8_t* data, size_t size) { return library.write(data, size, &error); },
            &error);
        if (!written) return fail(error);
    }
    // Every file goes in place, or none: an interruption meanwhile waits for the renames
    // to end, and then undoes them all.
    deferSignals();
    bool placed = target.place(&error);
    if (placed && !a.setupOut.empty() && !library.place(&error)) {
        target.undo();
        placed = false;
    }
    if (placed && pendingSignal() != 0) {
        library.undo();
        target.undo();
    } else if (placed) {
        target.finish();
        library.finish();
    }
    resumeSignals();
    if (!placed) return fail(error);
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        summary("%s (%s bytes)\n", paths[k].c_str(),
                withSeparators(view.slots[k].unpackedSize).c_str());
    }
    if (!a.setupOut.empty()) {
        summary("setup library: %s (%s bytes)\n", a.setupOut.c_str(),
                withSeparators(view.layout.trailer.unpackedSize).c_str());
    }
    return ExitOk;
}
