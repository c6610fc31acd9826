#include <stdio.h>

#include "cli.h"
#include "commands/commands.h"
#include "commands/inspect_args.h"
#include "commands/member_checks.h"
#include "commands/verify_report.h"
#include "container/container_file.h"
#include "integrity.h"

namespace {

const char* const kVerifyHelp =
    "Usage: mkpatch verify FILE... [--base DIR] [--json] [--quiet]\n"
    "\n"
    "Checks a patch executable through and through: the trailer and archive layout, the\n"
    "directory, every member name, every packed stream (the setup library and each\n"
    "member) decoding to exactly its recorded size and ending at exactly its recorded\n"
    "packed length, every CRC-32 when the patch records them, and no two members one\n"
    "file or a file and a folder of one name. Exit status 0 when sound, 1 with the\n"
    "reason otherwise. A sound patch that 'extract' could not write on this system (a\n"
    "name too long here, or a byte with no character) gets a warning saying why. An\n"
    "Authenticode signature is named, not checked: 'osslsigncode verify' or 'signtool\n"
    "verify' checks it.\n"
    "\n"
    "A member coded against its old file (a delta, made by 'build --base') is decoded only\n"
    "against that file: with --base DIR, each delta's old file in DIR is checked (size,\n"
    "then CRC-32) and the delta decoded against it. Without --base every other part is\n"
    "checked, and each delta is named as not checked.\n"
    "\n"
    "Exit status: 0 sound; 1 damaged, or an old file missing or not the one the patch\n"
    "was made against; 2 wrong usage; 3 sound as far as checked, some delta not checked\n"
    "for want of --base. Of several patches, each is checked and the status is the worst:\n"
    "2, then 1, then 3, then 0.\n"
    "\n"
    "  --base DIR   the game folder of the version the patch updates: its old files\n"
    "  --json       print one JSON object per patch (an array of them for several): each\n"
    "               member \"sound\", \"damaged\", \"old-file-missing\",\n"
    "               \"old-file-different\" or \"not-checked\", with the reason; an error\n"
    "               that stops the check is \"error\": {\"kind\", \"message\"}\n"
    "  -q, --quiet  print nothing but errors: the exit status says it all\n"
    "  -h, --help   show this help\n";

// One patch checked; `a.file` names it.
int verifyPatch(const InspectArgs& a)
{
    InputFile file;
    ContainerView view;
    std::string error;
    if (!file.open(a.file, UINT64_MAX, &error)) return failAs(ErrorKind::Input, error);
    if (!loadContainer(file, &view, &error)) return failAs(ErrorKind::NotAPatch, error);
    // With --base, the deltas' old files first: they must be the ones the patch was made
    // against before a delta is decoded against them.
    std::string paths[ArchiveMemberCount];
    InputFile oldFiles[ArchiveMemberCount];
    OldFile readers[ArchiveMemberCount];
    const OldFile* olds[ArchiveMemberCount] = {};
    if (!a.baseDir.empty()) {
        if (!checkDirectory(view, &error) || !memberHostPaths(view, paths, &error)) {
            return fail(a.file + ": " + error);
        }
        if (!openOldFiles(view, a.baseDir, paths, oldFiles, readers, olds, &error)) {
            return failAs(ErrorKind::OldFile, error);
        }
    }
    std::vector<size_t> unchecked;
    if (!verifyContainer(file, view, olds, &unchecked, &error) || !checkMemberClashes(view, &error)) {
        return failAs(ErrorKind::Damaged, a.file + ": " + error);
    }
    // The patch is sound; that `extract` could not write it here is said, not failed.
    const bool extractable = memberHostPaths(view, paths, &error);
    if (!extractable) warn(a.file + ": " + error);
    if (!unchecked.empty()) {
        std::string names;
        for (size_t k : unchecked) names += (names.empty() ? "" : ", ") + memberLabel(view, k);
        summary("%s: sound as far as checked, but not checked: %s, coded against %s old file%s "
                "(give --base DIR, the game folder the patch updates)\n",
                a.file.c_str(), names.c_str(), unchecked.size() > 1 ? "their" : "its",
                unchecked.size() > 1 ? "s" : "");
        return ExitIncomplete;
    }
    size_t deltas = 0;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) deltas += codingIsDelta(memberCoding(view, k)) ? 1 : 0;
    uint64_t total = 0;
    for (const MemberSlot& s : view.slots) total += s.unpackedSize;
    const uint64_t signature = view.fileSize - view.layout.fileSize;
    const std::string signedText =
        signature ? "Authenticode signature of " + withSeparators(signature) + " bytes, not checked"
                  : std::string("not signed");
    const std::string deltaText = deltas ? "; " + std::to_string(deltas) + (deltas > 1 ? " deltas" : " delta") +
                                               " decoded against the old files in " + a.baseDir
                                         : std::string();
    summary("%s: ok (3 members, %s bytes unpacked; setup library %s bytes; %s%s; %s)%s\n",
            a.file.c_str(), withSeparators(total).c_str(),
            withSeparators(view.layout.trailer.unpackedSize).c_str(),
            view.integrity == IntegrityPresent ? "every CRC-32 matches" : "no checksums recorded",
            deltaText.c_str(), signedText.c_str(), extractable ? "" : "; cannot be extracted on this system");
    return ExitOk;
}

}  // namespace

int runVerify(const Arguments& args, size_t first)
{
    InspectArgs a;
    int exitCode;
    if (!parseInspectArgs("verify", kVerifyHelp, args, first, &a, &exitCode)) return exitCode;
    if (jsonOutput() && !quiet()) return verifyAsJson(a);
    const InspectArgs all = a;
    int status = ExitOk;
    for (const std::string& file : all.files) {
        a.file = file;
        status = worseVerifyStatus(status, verifyPatch(a));
    }
    return status;
}
