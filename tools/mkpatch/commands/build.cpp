#include <stdio.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "archive_writer.h"
#include "cli.h"
#include "commands/build_report.h"
#include "commands/commands.h"
#include "container/pe_image.h"
#include "container_writer.h"
#include "embedded.h"
#include "integrity.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "io/platform.h"
#include "member_rules.h"
#include "names/cp1251.h"
#include "names/member_paths.h"
#include "names/member_folders.h"
#include "names/name_rules_text.h"
#include "packing/delta_choice.h"
#include "packing/pack_jobs.h"

namespace {

const char* const kHelp =
    "Usage: mkpatch build -o OUT.exe --member NAME=PATH --member NAME=PATH --member NAME=PATH\n"
    "                     [--base DIR [--whole NAME]...] [--arch x86|x64] [--launcher FILE]\n"
    "                     [--setup FILE] [--level fast|best] [--threads N]\n"
    "                     [--progress | --quiet] [--json]\n"
    "\n"
    "Builds a patch executable: the launcher, the CRC-32 of every member and of the setup\n"
    "library, an archive of the three members, the packed setup library and the trailer.\n"
    "Each member is packed, or stored as it is when packing would not make it smaller;\n"
    "with --base, coded against its old file instead when that saves enough (see below).\n"
    "The patch creates no folders: the build names those the game folder must already\n"
    "hold for the members' names.\n"
    "Everything that can be checked without packing is checked first: the names, every\n"
    "input (a readable file of at most 4 GiB - 1 bytes), the output, and the launcher and\n"
    "setup library (Windows modules of the kind and architecture asked for). The members'\n"
    "streams wait in temporary files in $TMPDIR (else /tmp; on Windows the user's temporary\n"
    "folder); the room they and OUT take is checked before packing.\n"
    "\n"
    "  -o, --output OUT       the patch executable to write, replaced only when complete;\n"
    "                         a symbolic link is followed, a folder or an input is refused\n"
    "  --member NAME=PATH     a file to install: NAME is its path relative to the game folder\n"
    "                         (UTF-8; stored in code page 1251, '/' stored as '\\'), PATH the\n"
    "                         file to pack. Exactly three, in the order they are installed.\n"
    "                         NAME ends at the first '='.\n"
    "  --base DIR             the game folder of the version the patch updates: each member\n"
    "                         whose NAME is a file there is also coded against that old file\n"
    "                         (a delta), kept when it saves enough (see below), else the\n"
    "                         smaller of the member packed alone and stored; the sizes, and\n"
    "                         whether the patch needs the old file, are shown per member.\n"
    "                         The patch then installs only over those old files (it checks\n"
    "                         their size and CRC-32 first). A NAME missing in DIR is packed\n"
    "                         alone; one that is a folder, or unreadable, is an error, and\n"
    "                         so is a NAME whose folder DIR lacks (the patch could not\n"
    "                         install over that game).\n"
    "                         The streams are then made one after another, each on every\n"
    "                         thread: memory is about the old file, the member and 512 MiB.\n"
    "  --whole NAME           keep member NAME whole: never coded against its old file, so\n"
    "                         the patch installs it over whatever file the game holds there\n"
    "                         (configs, texts, anything a player may change). NAME as given\n"
    "                         with --member; may be repeated\n"
    "  --arch x86|x64         the architecture of the launcher and setup library; picks the\n"
    "                         built-in modules. Default: that of --launcher or --setup when\n"
    "                         given, else x86, the shipped form\n"
    "  --launcher FILE        use this launcher executable instead of the built-in one\n"
    "  --setup FILE           use this setup library instead of the built-in one\n"
    MKPATCH_PACK_OPTIONS_HELP
    "  --json                 print one JSON object on stdout: the output, each member's\n"
    "                         coding and sizes, and the old files the patch needs; an error\n"
    "                         is an object with \"error\": {\"kind\", \"message\"}\n"
    "  -h, --help             show this help\n"
    "\n"
    "An option of one value (all but --member) may be given once.\n";

// One --member as given: nameUtf8 is the text before the first '=', not yet converted or checked,
// and path is opened as it stands. storeMemberNames makes the stored form of the name.
struct MemberArg {
    std::string nameUtf8;
    std::string path;
    std::string label;  // "member 2 'data/units.cfg'", for messages
};

struct BuildArgs {
    std::string output;
    std::string baseDir;  // --base: the old game folder, or empty
    std::string arch;  // as given with --arch, else worked out from the modules given
    std::string launcherPath;
    std::string setupPath;
    PackSettings pack;
    std::vector<MemberArg> members;
    std::vector<std::string> wholeNames;  // --whole, as given
    bool keepWhole[ArchiveMemberCount] = {};  // the members they name
};

// The files a build reads, opened (and so checked) before anything is packed.
struct BuildInputs {
    InputFile launcher;  // open only with --launcher
    InputFile setup;     // open only with --setup
    InputFile members[ArchiveMemberCount];
    InputFile bases[ArchiveMemberCount];  // open where the member has an old file
    // Set by openBases only after the old file has been opened, so a true entry means bases[k] can
    // be read; all() and packAll go by it.
    bool hasBase[ArchiveMemberCount] = {};

    // The inputs in use, for OutputFile::prepare to refuse an output that is one of them. Files
    // that were not opened are left out: a launcher given, three members and two old files found
    // make 1 + 3 + 2 = 6 entries. The pointers lead into this object, so it must stay in place
    // while they are used, and openBases must have run first or the old files would be missing
    // from the list.
    std::vector<const InputFile*> all(const BuildArgs& a) const
    {
        std::vector<const InputFile*> list;
        if (!a.launcherPath.empty()) list.push_back(&launcher);
        if (!a.setupPath.empty()) list.push_back(&setup);
        for (const InputFile& m : members) list.push_back(&m);
        for (size_t k = 0; k < ArchiveMemberCount; ++k) {
            if (hasBase[k]) list.push_back(&bases[k]);
        }
        return list;
    }
};

// Gives null when no modules of that architecture are built in; settleArch turns that into an
// error where they are needed.
const EmbeddedModules* embeddedFor(const std::string& arch)
{
    for (size_t i = 0; i < EmbeddedModuleCount; ++i) {
        if (arch == EmbeddedModuleTable[i].arch) return &EmbeddedModuleTable[i];
    }
    return nullptr;
}

// The comma goes in front of an entry only when the list already holds one, so two entries read
// "x86, x64" and an empty table reads "none".
std::string builtArches()
{
    std::string list;
    for (size_t i = 0; i < EmbeddedModuleCount; ++i) {
        list += (list.empty() ? "" : ", ") + std::string(EmbeddedModuleTable[i].arch);
    }
    return list.empty() ? "none" : list;
}

// The launcher image followed by the integrity block: the checksums sit in front of the
// archive region, where only readers that look for them find them.
std::vector<uint8_t> withIntegrityBlock(const std::vector<uint8_t>& launcher,
                                        const IntegrityBlock& checksums)
{
    std::vector<uint8_t> out(launcher);
    // The buffer has room for the largest block, and integrityBlockSize decides how many of its
    // bytes are appended for these checksums.
    uint8_t block[IntegrityBlockMaxSize];
    formatIntegrityBlock(checksums, block);
    out.insert(out.end(), block, block + integrityBlockSize(checksums));
    return out;
}

// The options of one value: a second is wrong usage ("-o a.exe -o b.exe").
bool onceOnly(const std::string& option, std::vector<std::string>* seen, std::string* error)
{
    const std::string name = option == "-o" ? "--output" : option;
    const char* const single[] = {"--output", "--arch", "--launcher", "--setup", "--base",
                                  "--level", "--threads"};
    for (const char* s : single) {
        if (name == s) return firstTime(seen, name, error);
    }
    return true;
}

bool parseBuildArgs(const Arguments& args, size_t first, BuildArgs* out, int* exitCode)
{
    *exitCode = ExitUsage;
    ArgumentReader reader(args, first);
    std::string arg, value, error;
    bool isOption;
    std::vector<std::string> seen;
    while (reader.next(&arg, &isOption)) {
        if (!isOption) {
            usageError("build", "unexpected argument '" + arg + "'");
            return false;
        }
        if (!onceOnly(arg, &seen, &error)) {
            usageError("build", error);
            return false;
        }
        if (arg == "--json") {
            // Taken by the tool as a whole before the command ran: errors are JSON too.
            if (!reader.noValue(&error)) {
                usageError("build", error);
                return false;
            }
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            fputs(kHelp, stdout);
            printf("\nA delta is kept only when it saves at least %s bytes and at least %u %% of\n"
                   "the member packed alone (or stored): it makes the patch refuse a game whose old\n"
                   "file differs, which a smaller saving is not worth.\n",
                   withSeparators(kDeltaMinSavedBytes).c_str(), kDeltaMinSavedPercent);
            printf("\nBuilt into this mkpatch: %s.\n", builtArches().c_str());
            *exitCode = ExitOk;
            return false;
        }
        bool handled = false;
        if (!readPackOption(&reader, arg, &out->pack, &handled, &error)) {
            usageError("build", error);
            return false;
        }
        if (handled) continue;
        const bool takesValue = arg == "-o" || arg == "--output" || arg == "--arch" ||
                                arg == "--launcher" || arg == "--setup" || arg == "--member" ||
                                arg == "--base" || arg == "--whole";
        if (!takesValue) {
            unknownOption("build", arg, {"--output", "--member", "--base", "--whole", "--arch", "--launcher",
                                         "--setup", "--level", "--threads", "--progress", "--quiet",
                                         "--json", "--help"});
            return false;
        }
        if (!reader.value(arg, &value, &error)) {
            usageError("build", error);
            return false;
        }
        if (arg == "-o" || arg == "--output") {
            out->output = value;
        } else if (arg == "--arch") {
            if (value != "x86" && value != "x64") {
                usageError("build", "--arch must be x86 or x64, not '" + value + "'");
                return false;
            }
            out->arch = value;
        } else if (arg == "--launcher") {
            out->launcherPath = value;
        } else if (arg == "--setup") {
            out->setupPath = value;
        } else if (arg == "--base") {
            if (value.empty()) {
                usageError("build", "--base takes the old game folder, not an empty path");
                return false;
            }
            out->baseDir = value;
        } else if (arg == "--whole") {
            out->wholeNames.push_back(value);
        } else {
            const size_t equals = value.find('=');
            if (equals == std::string::npos) {
                usageError("build", "--member takes NAME=PATH, not '" + value + "'");
                return false;
            }
            const std::string name = value.substr(0, equals);
            out->members.push_back({name, value.substr(equals + 1),
                                    "member " + std::to_string(out->members.size() + 1) +
                                        " '" + name + "'"});
        }
    }
    if (quiet() && out->pack.progress == ProgressMode::Auto) out->pack.progress = ProgressMode::Never;
    if (out->output.empty()) {
        usageError("build", "no output given (-o OUT.exe)");
        return false;
    }
    if (jsonOutput() && isStdio(out->output)) {
        usageError("build", "--json answers on standard output, which -o - would fill with the "
                            "patch: give -o a file");
        return false;
    }
    if (out->members.size() != ArchiveMemberCount) {
        usageError("build", "a patch holds exactly three members; " +
                                std::to_string(out->members.size()) + " given");
        return false;
    }
    return true;
}

// Gives a clause that storeMemberNames puts after the later member's label; `other` is the label
// of the earlier member it clashes with.
std::string clashRuleText(MemberClash clash, const std::string& other)
{
    switch (clash) {
    case MemberClashNone:
        break;
    case MemberClashSameFile:
        return "the same file as " + other + " (Windows ignores case, and '/' is '\\'): give "
               "each member its own name";
    case MemberClashFileAndFolder:
        return "one of it and " + other + " is a folder on the path of the other, and the "
               "patch cannot install a file and a folder of one name: give each member its own name";
    case MemberClashShortName:
        return "may be the short (8.3) name of " + other + ", which Windows gives long names: "
               "give each member its own name";
    }
    return std::string(memberClashText(clash)) + " " + other;
}

// Each name as stored (code page 1251, '\' separated), checked as the patch checks it
// and against the names before it. A refusal is wrong usage: the message says which rule
// the name breaks and what to do.
bool storeMemberNames(const std::vector<MemberArg>& members,
                      std::vector<ArchiveMemberEntry>* stored, std::string* error)
{
    stored->assign(ArchiveMemberCount, ArchiveMemberEntry());
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        std::string name;
        const Cp1251Result converted = utf8ToCp1251(members[k].nameUtf8, &name);
        if (!converted.ok) {
            *error = members[k].label + ": the name holds " + codePointText(converted.codePoint) +
                     " (at byte " + std::to_string(converted.offset) + "), which code page 1251, "
                     "the code page of the patch's names, does not have: use Latin or Cyrillic "
                     "letters, digits and punctuation";
            return false;
        }
        for (char& c : name) {
            if (isMemberSeparator(c)) c = '\\';
        }
        if (checkMemberName(name.data(), name.size()) != MemberNameOk) {
            *error = members[k].label + ": " + memberNameFaultText(name);
            return false;
        }
        for (size_t j = 0; j < k; ++j) {
            const std::string& other = (*stored)[j].name;
            const MemberClash clash =
                memberClash(other.data(), other.size(), name.data(), name.size());
            if (clash != MemberClashNone) {
                *error = members[k].label + ": " + clashRuleText(clash, members[j].label);
                return false;
            }
        }
        (*stored)[k].name = name;
    }
    return true;
}

// Marks the members --whole names. A NAME is a member's when Windows would take the two for
// one file (case and '/' against '\\' do not count); one that is no member's is wrong usage.
bool markWholeMembers(BuildArgs* a, const std::vector<ArchiveMemberEntry>& stored, std::string* error)
{
    for (const std::string& given : a->wholeNames) {
        std::string name;
        bool found = false;
        if (utf8ToCp1251(given, &name).ok) {
            for (char& c : name) {
                if (isMemberSeparator(c)) c = '\\';
            }
            // memberClash takes names the format allows only.
            for (size_t k = 0; k < ArchiveMemberCount && checkMemberName(name.data(), name.size()) == MemberNameOk;
                 ++k) {
                if (memberClash(stored[k].name.data(), stored[k].name.size(), name.data(), name.size()) ==
                    MemberClashSameFile) {
                    a->keepWhole[k] = true;
                    found = true;
                }
            }
        }
        if (!found) {
            std::string names;
            for (size_t k = 0; k < ArchiveMemberCount; ++k) {
                names += (k == 0 ? "" : k + 1 == ArchiveMemberCount ? " or " : ", ") + a->members[k].nameUtf8;
            }
            *error = "--whole '" + given + "' is not the NAME of a member: give one of " + names;
            return false;
        }
    }
    return true;
}

// The architecture of a module file: "x86", "x64", another machine's name, or "" when
// its first bytes are no Windows module's headers (the module checks then say why).
std::string moduleFileArch(InputFile& file)
{
    // Only the front of the file is read, at most 64 KiB, and a shorter file is read whole.
    // loadModules reads the complete module later.
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(file.size(), 64 * 1024)));
    std::string error;
    PeImage image;
    if (!file.readAt(0, head.data(), head.size(), &error) ||
        readPeHeaders(head.data(), head.size(), &image) != PeOk) {
        return std::string();
    }
    return peMachineText(image);
}

// Settles the architecture: --arch when given, else that of the launcher or setup
// library given, else x86. Modules given that disagree with each other or with --arch
// are wrong usage (ExitUsage); an architecture whose built-in modules are needed and
// missing is a failure (ExitFailure). ExitOk when settled.
int settleArch(BuildArgs* a, BuildInputs* inputs, std::string* error)
{
    // An empty text stands for "not known": the module was not given, or its headers could not be
    // read. It conflicts with nothing below, and a given module without readable headers is left
    // for the checks in loadModules.
    const std::string launcherArch = a->launcherPath.empty() ? "" : moduleFileArch(inputs->launcher);
    const std::string setupArch = a->setupPath.empty() ? "" : moduleFileArch(inputs->setup);
    if (!a->arch.empty()) {
        const std::string* given[] = {&launcherArch, &setupArch};
        const std::string what[] = {"the launcher " + a->launcherPath, "the setup library " + a->setupPath};
        for (size_t i = 0; i < 2; ++i) {
            if (!given[i]->empty() && *given[i] != a->arch) {
                *error = "--arch " + a->arch + " but " + what[i] + " is " + *given[i] +
                         ": leave --arch out, or give modules of " + a->arch;
                return ExitUsage;
            }
        }
    } else if (!launcherArch.empty() && !setupArch.empty() && launcherArch != setupArch) {
        *error = "the launcher is " + launcherArch + " but the setup library is " + setupArch +
                 " (" + a->launcherPath + ", " + a->setupPath + "): give both of one architecture";
        return ExitUsage;
    } else {
        // The launcher comes first, but the test above has made sure that the setup library's
        // architecture, if known as well, is the same. With only an x64 --setup given the result
        // is x64, and the launcher then has to be the built-in x64 one.
        a->arch = !launcherArch.empty() ? launcherArch : !setupArch.empty() ? setupArch : "x86";
    }
    // One module file given is not enough to skip this, as the other still comes from the built-in
    // table. loadModules relies on this test when it uses the result of embeddedFor without
    // looking for null.
    if ((a->launcherPath.empty() || a->setupPath.empty()) && !embeddedFor(a->arch)) {
        *error = "no " + a->arch + " launcher and setup library are built into this mkpatch " +
                 "(built in: " + builtArches() + "); pass --launcher and --setup" +
                 (EmbeddedModuleCount ? ", or --arch " + std::string(EmbeddedModuleTable[0].arch)
                                      : std::string());
        return ExitFailure;
    }
    return ExitOk;
}

// Opens every input file: each must be a readable regular file of an allowed size.
bool openInputs(const BuildArgs& a, BuildInputs* inputs, std::string* error)
{
    // The launcher goes into the container as it is, so it is held to MaxContainerSize, while the
    // other inputs go through the packer and are held to kPackLargestInput. An error from open
    // gets the input's role put in front, so that the message tells which option to look at.
    if (!a.launcherPath.empty() &&
        !inputs->launcher.open(a.launcherPath, MaxContainerSize, error)) {
        *error = "the launcher: " + *error;
        return false;
    }
    if (!a.setupPath.empty() && !inputs->setup.open(a.setupPath, kPackLargestInput, error)) {
        *error = "the setup library: " + *error;
        return false;
    }
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        if (!inputs->members[k].open(a.members[k].path, kPackLargestInput, error)) {
            *error = a.members[k].label + ": " + *error;
            return false;
        }
        if (inputs->members[k].size() < MinStreamSize) {
            *error = a.members[k].label + ": " + a.members[k].path +
                     " is empty, and " EMPTY_STREAM_REASON;
            return false;
        }
    }
    return true;
}

// The old file of each member under --base: the file its name reaches in DIR, the path
// `extract -C DIR` would write it to. A name missing in DIR has none and is packed alone;
// a folder there, or a file that cannot be opened, is an error.
bool openBases(const BuildArgs& a, const std::vector<ArchiveMemberEntry>& members, BuildInputs* inputs,
               std::string* error)
{
    // Without --base the hasBase entries stay false, and packAll gives the jobs no old file.
    if (a.baseDir.empty()) return true;
    const PathKind dir = pathKind(a.baseDir);
    if (dir != PathKind::Folder) {
        *error = "--base " + a.baseDir + (dir == PathKind::Missing ? " does not exist" : " is not a folder") +
                 ": give the game folder of the version the patch updates";
        return false;
    }
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        std::string relative;
        // The stored name is looked up, not the text from the command line, so storeMemberNames
        // must have run before.
        const HostPathResult host = memberHostPath(members[k].name, 0, &relative);
        if (host.status != HostPathOk) {
            *error = a.members[k].label + ": the name cannot be looked up in " + a.baseDir + ": " +
                     hostPathText(host);
            return false;
        }
        const std::string path = joinPath(a.baseDir, relative);
        switch (pathKind(path)) {
        case PathKind::Missing:
            // This goes on with the next member, so hasBase[k] stays false. The break further down
            // leaves only the switch and so reaches the line that sets it.
            continue;
        case PathKind::Folder:
            *error = a.members[k].label + ": its old file " + path + " is a folder, not a file";
            return false;
        case PathKind::File:
        case PathKind::Other:
            // PathKind::Other takes this way too and is left to open to accept or refuse. No size
            // limit is set for an old file at this point; if packing makes no delta from it,
            // noDelta of the job carries the reason.
            if (!inputs->bases[k].open(path, UINT64_MAX, error)) {
                *error = a.members[k].label + ": its old file: " + *error;
                return false;
            }
            break;
        }
        inputs->hasBase[k] = true;
    }
    return true;
}

// With --base, the folder of every member's name is in the old game: the patch creates no
// folders, so it could not install a member whose folder the game lacks.
bool checkBaseFolders(const BuildArgs& a, const std::vector<ArchiveMemberEntry>& members, std::string* error)
{
    if (a.baseDir.empty()) return true;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const std::string folder = memberFolder(members[k].name);
        std::string relative, lacking;
        bool missing = false;
        if (folder.empty() || memberHostPath(folder, 0, &relative).status != HostPathOk ||
            folderWithin(a.baseDir, relative, &lacking, &missing)) {
            continue;  // a name that cannot be looked up was refused by openBases
        }
        *error = a.members[k].label + ": the old game has no folder " + folderForDisplay(folder) + " (" +
                 lacking + (missing ? " does not exist" : " is not a folder") +
                 "), and the patch creates no folders, so it could not install over that game: give --base "
                 "the game folder the patch updates, or put the member in a folder that game has";
        return false;
    }
    return true;
}

// The launcher and setup library, built in or read from their files, checked to be
// Windows modules of their kind and of the architecture asked for.
bool loadModules(const BuildArgs& a, BuildInputs* inputs, std::vector<uint8_t>* launcher,
                 std::vector<uint8_t>* setup, std::string* error)
{
    // May be null when both modules come from files. It is used below only where one of them is
    // not given, the case in which settleArch has made sure that the table has an entry.
    const EmbeddedModules* embedded = embeddedFor(a.arch);
    std::string launcherLabel = "the built-in " + a.arch + " launcher";
    std::string setupLabel = "the built-in " + a.arch + " setup library";
    if (a.launcherPath.empty()) {
        launcher->assign(embedded->launcher, embedded->launcher + embedded->launcherSize);
    } else {
        launcherLabel = "the launcher " + a.launcherPath;
        if (!inputs->launcher.readAll(launcher, error)) return false;
    }
    if (a.setupPath.empty()) {
        setup->assign(embedded->setup, embedded->setup + embedded->setupSize);
    } else {
        setupLabel = "the setup library " + a.setupPath;
        if (!inputs->setup.readAll(setup, error)) return false;
    }
    if (setup->empty()) {
        *error = "the setup library is empty";
        return false;
    }
    // Built-in modules go through the same checks as given ones. The setup library is looked at
    // only when the launcher has passed, so error holds the first complaint.
    return checkLauncherModule(launcher->data(), launcher->size(), a.arch, launcherLabel,
                               error) &&
           checkSetupModule(setup->data(), setup->size(), a.arch, setupLabel, error);
}

// The room the temporary files and the output will take, checked before the packing.
bool checkRoom(const BuildArgs& a, const BuildInputs& inputs, size_t launcherSize, size_t setupSize,
               const OutputFile& output, std::string* error)
{
    BuildSizes sizes;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        sizes.members[k] = inputs.members[k].size();
        sizes.hasOldFile[k] = inputs.hasBase[k] && !a.keepWhole[k];
    }
    sizes.launcher = launcherSize + IntegrityBlockMaxSize;
    sizes.setupLibrary = setupSize;
    return checkBuildRoom(sizes, isStdio(a.output) || output.straight() ? std::string() : output.target(), error);
}

// One member's codings side by side, as kept: with --base the delta beside the member
// packed alone, why a delta made was not kept, and whether the patch needs the old file;
// without, only a member stored says so.
void reportCoding(const BuildArgs& a, const PackJob& job)
{
    if (a.baseDir.empty()) {
        if (job.coding == CodingStored) {
            summary("%s: stored as it is (%s bytes; packed alone %s)\n", job.label.c_str(),
                    withSeparators(job.size).c_str(), withSeparators(job.aloneSize).c_str());
        }
        return;
    }
    std::string delta;
    if (job.keepWhole) {
        delta = "none (kept whole: --whole)";
    } else if (job.base == nullptr) {
        delta = "none (no old file in " + a.baseDir + ")";
    } else if (!job.noDelta.empty()) {
        delta = "none (" + job.noDelta + ")";
    } else {
        delta = withSeparators(job.deltaSize) + " (" + memberCodingName(job.deltaCoding) + ")";
    }
    std::string kept = memberCodingName(job.coding);
    if (!job.keepWhole && !job.whyWhole.empty()) kept += " (" + job.whyWhole + ")";
    summary("%s, %s bytes: delta %s, packed alone %s; kept %s: %s\n", job.label.c_str(),
            withSeparators(job.size).c_str(), delta.c_str(), withSeparators(job.aloneSize).c_str(),
            kept.c_str(), codingIsDelta(job.coding) ? "needs its old file unchanged" : "needs no old file");
}

// With --base: how many of the player's files the patch needs as they were, and which.
void reportOldFiles(const BuildArgs& a, const IntegrityBlock& checksums)
{
    if (a.baseDir.empty()) return;
    std::string which;
    size_t count = 0;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        if (!codingIsDelta(checksums.codings[k].coding)) continue;
        which += (count++ == 0 ? "" : ", ") + a.members[k].label;
    }
    if (count == 0) {
        summary("old files the player's game must hold unchanged: none; each member installs over "
                "whatever file of its name the game holds\n");
    } else {
        summary("old files the player's game must hold unchanged: %s of %s (%s); the patch refuses "
                "a game where one differs\n",
                std::to_string(count).c_str(), std::to_string(ArchiveMemberCount).c_str(), which.c_str());
    }
}

// The folders the game folder must hold, as the build's messages show them.
std::vector<std::string> foldersNeeded(const std::vector<ArchiveMemberEntry>& members)
{
    std::vector<std::string> names;
    for (const ArchiveMemberEntry& m : members) names.push_back(m.name);
    std::vector<std::string> shown;
    for (const std::string& folder : neededFolders(names)) shown.push_back(folderForDisplay(folder));
    return shown;
}

// The folders the game folder must hold, said once: the patch creates none.
void reportFolders(const BuildArgs& a, const std::vector<ArchiveMemberEntry>& members)
{
    const std::vector<std::string> folders = foldersNeeded(members);
    if (folders.empty()) return;
    std::string list;
    for (size_t i = 0; i < folders.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == folders.size() ? " and " : ", ") + folders[i];
    }
    if (!a.baseDir.empty()) list += " (as " + a.baseDir + " does)";
    summary("folders the player's game must already hold (the patch creates none): %s\n", list.c_str());
}

// The three members and the setup library, packed side by side; the CRC-32 of each
// input goes into the integrity block. The members' streams are kept in temporary files,
// the setup library's in memory.
bool packAll(const BuildArgs& a, BuildInputs* inputs, std::vector<uint8_t>&& setup,
             std::vector<ArchiveMemberEntry>* members, std::unique_ptr<ScratchFile> streams[],
             std::vector<uint8_t>* payload, IntegrityBlock* checksums, std::string* error)
{
    std::vector<PackJob> jobs(ArchiveMemberCount + 1);
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        jobs[k].label = a.members[k].label;
        jobs[k].input = &inputs->members[k];
        jobs[k].toScratch = true;
        jobs[k].mayStore = true;
        jobs[k].mayRange = true;
        jobs[k].keepWhole = a.keepWhole[k];
        jobs[k].base = inputs->hasBase[k] && !a.keepWhole[k] ? &inputs->bases[k] : nullptr;
    }
    PackJob& library = jobs[ArchiveMemberCount];
    library.label = "the setup library";
    library.bytes = std::move(setup);
    if (!packJobs(&jobs, a.pack, error)) return false;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        streams[k] = std::move(jobs[k].scratch);
        (*members)[k].packedSize = jobs[k].packedSize;
        (*members)[k].unpackedSize = jobs[k].size;
        checksums->memberCrc[k] = jobs[k].crc;
        const bool delta = codingIsDelta(jobs[k].coding);
        checksums->codings[k] = {jobs[k].coding, delta ? jobs[k].baseSize : 0, delta ? jobs[k].baseCrc : 0};
        reportCoding(a, jobs[k]);
        recordBuiltMember(k, a.members[k].nameUtf8, a.members[k].path, jobs[k],
                          inputs->hasBase[k] ? inputs->bases[k].path() : std::string());
    }
    *payload = std::move(library.packed);
    checksums->libraryCrc = library.crc;
    return true;
}

// The archive region's CRC-32: the streams, kept in temporary files, and the directory.
bool sumArchive(std::unique_ptr<ScratchFile> streams[], const std::vector<uint8_t>& directory, uint32_t* crc,
                std::string* error)
{
    // The running value goes from piece to piece, so the result is the checksum of streams and
    // directory as one run of bytes, however the pieces are cut. The order must be that of
    // writeContainer: the streams by member number, then the directory.
    uint32_t sum = 0;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const bool read = streams[k]->eachPiece([&](const uint8_t* data, size_t size) {
            sum = crc32Update(sum, data, size);
            return true;
        }, error);
        if (!read) return false;
    }
    *crc = crc32Update(sum, directory.data(), directory.size());
    return true;
}

// Writes the patch a piece at a time, the streams from their temporary files:
//   launcher and integrity block (head) | streams | directory | containerEnd
// and commits it.
bool writeContainer(OutputFile* output, const std::vector<uint8_t>& head, std::unique_ptr<ScratchFile> streams[],
                    const std::vector<uint8_t>& directory, const std::vector<uint8_t>& end, std::string* error)
{
    // Each step runs only if the one before it succeeded, and commit is last, so a failure on the
    // way leaves the output uncommitted.
    if (!output->write(head.data(), head.size(), error)) return false;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const bool copied = streams[k]->eachPiece(
            [&](const uint8_t* data, size_t size) { return output->write(data, size, error); }, error);
        if (!copied) return false;
    }
    return output->write(directory.data(), directory.size(), error) &&
           output->write(end.data(), end.size(), error) && output->commit(error);
}

}  // namespace

int runBuild(const Arguments& args, size_t first)
{
    BuildArgs a;
    int exitCode;
    if (!parseBuildArgs(args, first, &a, &exitCode)) return exitCode;

    // Everything that can fail at once fails before the packing starts: the names, the
    // inputs, the output and the modules.
    std::string error;
    std::vector<ArchiveMemberEntry> members;
    if (!storeMemberNames(a.members, &members, &error)) return usageError("build", error);
    if (!markWholeMembers(&a, members, &error)) return usageError("build", error);
    BuildInputs inputs;
    if (!openInputs(a, &inputs, &error) || !openBases(a, members, &inputs, &error) ||
        !checkBaseFolders(a, members, &error)) {
        return failAs(ErrorKind::Input, error);
    }
    const int settled = settleArch(&a, &inputs, &error);
    if (settled == ExitUsage) return usageError("build", error);
    if (settled != ExitOk) return fail(error);
    setStdoutIsData(isStdio(a.output));
    OutputFile output;
    if (!output.prepare(a.output, inputs.all(a), &error)) return failAs(ErrorKind::Output, error);
    std::vector<uint8_t> launcher, setup;
    if (!loadModules(a, &inputs, &launcher, &setup, &error)) return fail(error);
    if (!checkRoom(a, inputs, launcher.size(), setup.size(), output, &error)) {
        return failAs(ErrorKind::NoRoom, error);
    }

    const size_t setupSize = setup.size();
    IntegrityBlock checksums = {};
    std::vector<uint8_t> payload;
    std::unique_ptr<ScratchFile> streams[ArchiveMemberCount];
    if (!packAll(a, &inputs, std::move(setup), &members, streams, &payload, &checksums, &error)) {
        return fail(error);
    }
    reportOldFiles(a, checksums);

    std::vector<uint8_t> directory;
    uint64_t archiveLength = 0;
    const ArchiveWriteResult archive = buildArchiveDirectory(members, &directory, &archiveLength);
    if (archive.status != ArchiveWriteOk) {
        return fail(std::string("cannot build the archive: ") +
                    archiveWriteStatusText(archive.status));
    }
    const ContainerWriteStatus sizes = checkContainerSizes(launcher.size() + integrityBlockSize(checksums), archiveLength,
                                                           payload.size(), setupSize);
    if (sizes != ContainerWriteOk) {
        return fail(std::string("cannot build the container: ") + containerWriteStatusText(sizes));
    }
    if (!sumArchive(streams, directory, &checksums.archiveCrc, &error)) return fail(error);
    checksums.payloadCrc = crc32Update(0, payload.data(), payload.size());
    const std::vector<uint8_t> head = withIntegrityBlock(launcher, checksums);
    const std::vector<uint8_t> end =
        containerEnd(static_cast<uint32_t>(archiveLength), payload, static_cast<uint32_t>(setupSize));
    if (!writeContainer(&output, head, streams, directory, end, &error)) {
        return failAs(ErrorKind::Output, error);
    }
    const uint64_t containerSize = head.size() + archiveLength + end.size();
    reportFolders(a, members);
    if (jsonOutput() && !quiet()) {
        printBuildJson(a.output, containerSize, head.size(), archiveLength, setupSize, payload.size(),
                       foldersNeeded(members));
        return ExitOk;
    }
    summary("%s: %s bytes (launcher %s, archive %s, setup library %s packed to %s)\n",
            isStdio(a.output) ? "standard output" : a.output.c_str(),
            withSeparators(containerSize).c_str(), withSeparators(launcher.size()).c_str(),
            withSeparators(archiveLength).c_str(), withSeparators(setupSize).c_str(),
            withSeparators(payload.size()).c_str());
    return ExitOk;
}
