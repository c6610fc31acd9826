#include <stdio.h>

#include "cli.h"
#include "commands/commands.h"
#include "commands/inspect_args.h"
#include "commands/member_checks.h"
#include "container/container_file.h"

namespace {

const char* const kVerifyHelp =
    "Usage: mkpatch verify FILE [--quiet]\n"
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
    "  -q, --quiet  print nothing but errors: the exit status says it all\n"
    "  -h, --help   show this help\n";

}  // namespace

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
    if (!verifyContainer(file, view, &error) || !checkMemberClashes(view, &error)) {
        return fail(a.file + ": " + error);
    }
    // The patch is sound; that `extract` could not write it here is said, not failed.
    std::string paths[ArchiveMemberCount];
    const bool extractable = memberHostPaths(view, paths, &error);
    if (!extractable) warn(a.file + ": " + error);
    uint64_t total = 0;
    for (const MemberSlot& s : view.slots) total += s.unpackedSize;
    const uint64_t signature = view.fileSize - view.layout.fileSize;
    const std::string signedText =
        signature ? "Authenticode signature of " + withSeparators(signature) + " bytes, not checked"
                  : std::string("not signed");
    summary("%s: ok (3 members, %s bytes unpacked; setup library %s bytes; %s; %s)%s\n",
            a.file.c_str(), withSeparators(total).c_str(),
            withSeparators(view.layout.trailer.unpackedSize).c_str(),
            view.integrity == IntegrityPresent ? "every CRC-32 matches" : "no checksums recorded",
            signedText.c_str(), extractable ? "" : "; cannot be extracted on this system");
    return ExitOk;
}
