/*
 * Packs three files, together with a launcher and a setup library, into one executable. runBuild
 * parses the options, settles the stored names, loads and packs the inputs, assembles the
 * container in memory and writes the output only when all of that has worked. Names go through
 * foldName and isFolderOf first, so a clash shows up before a file is read. Checksums of unpacked
 * data are taken while the inputs are at hand, those of the packed regions once these exist, and
 * withIntegrityBlock then appends them all to the launcher image.
 */
#include <stdio.h>

#include "archive_writer.h"
#include "cli.h"
#include "commands.h"
#include "container_writer.h"
#include "cp1251.h"
#include "embedded.h"
#include "files.h"
#include "integrity.h"

namespace {

const char* const kHelp =
    "Usage: mkpatch build -o OUT.exe --member NAME=PATH --member NAME=PATH --member NAME=PATH\n"
    "                     [--arch x86|x64] [--launcher FILE] [--setup FILE] [--level fast|best]\n"
    "\n"
    "Builds a patch executable: the launcher, the CRC-32 of every member and of the setup\n"
    "library, an archive of the three members, the packed setup library and the trailer.\n"
    "\n"
    "  -o, --output OUT       the patch executable to write (replaced only when complete)\n"
    "  --member NAME=PATH     a file to install: NAME is its path relative to the game folder\n"
    "                         (UTF-8; stored in code page 1251, '/' stored as '\\'), PATH the\n"
    "                         file to pack. Exactly three, in the order they are installed.\n"
    "                         NAME ends at the first '='.\n"
    "  --arch x86|x64         which built-in launcher and setup library to use (default x86)\n"
    "  --launcher FILE        use this launcher executable instead of the built-in one\n"
    "  --setup FILE           use this setup library instead of the built-in one\n"
    "  --level fast|best      packing effort (default best)\n"
    "  -h, --help             show this help\n";

// One --member option split at its '='. The name stays as typed in UTF-8 for use in messages; the
// converted name that gets stored lives in ArchiveMemberInput.
struct MemberArg {
    std::string nameUtf8;
    std::string path;
};

// Folds the case of a stored name the way Windows compares names: ASCII and the 1251
// Cyrillic letters.
std::string foldName(const std::string& cp1251)
{
    // Each pair is a byte and the byte it folds to, for letters whose two cases are not a fixed
    // 0x20 apart. No target is itself the first byte of a pair, so running through the whole table
    // cannot fold a byte twice.
    static const unsigned char pairs[][2] = {
        {0x90, 0x80}, {0x83, 0x81}, {0x9A, 0x8A}, {0x9C, 0x8C}, {0x9D, 0x8D}, {0x9E, 0x8E},
        {0x9F, 0x8F}, {0xA2, 0xA1}, {0xBC, 0xA3}, {0xB4, 0xA5}, {0xB8, 0xA8}, {0xBA, 0xAA},
        {0xBF, 0xAF}, {0xB3, 0xB2}, {0xBE, 0xBD}};
    std::string folded = cp1251;
    for (char& ch : folded) {
        // Taken as unsigned, because the comparisons with 0xE0 and with the table would fail for a
        // negative char.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        // The upper 32 codes move down by 0x20, so 0xE0 becomes 0xC0 and 0xFF becomes 0xDF. None
        // of the results is the first byte of a pair above.
        if (c >= 0xE0) c = static_cast<unsigned char>(c - 0x20);
        for (const auto& pair : pairs) {
            if (c == pair[0]) c = pair[1];
        }
        if (c == '/') c = '\\';
        ch = static_cast<char>(c);
    }
    return folded;
}

// Whether `folder` names a folder on the path of `name` ("a" of "a\\b\\c").
bool isFolderOf(const std::string& folder, const std::string& name)
{
    // The length test comes first, so name[folder.size()] is inside the name. The separator has to
    // follow directly: "A" is a folder of "A\B" but not of "AB\C". Letters are compared exactly,
    // so both names should already be folded.
    return name.size() > folder.size() && name.compare(0, folder.size(), folder) == 0 &&
           name[folder.size()] == '\\';
}

// Returns a pointer into the built-in table, or null when nothing was built in for this
// architecture. runBuild can live with null only if both modules come from files.
const EmbeddedModules* embeddedFor(const std::string& arch)
{
    for (size_t i = 0; i < EmbeddedModuleCount; ++i) {
        if (arch == EmbeddedModuleTable[i].arch) return &EmbeddedModuleTable[i];
    }
    return nullptr;
}

// Joins the architectures of the table for the error message, as in "x86, x64", or gives "none"
// for an empty table.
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
    // Works on a copy, so the caller's launcher keeps its own size for the closing report.
    std::vector<uint8_t> out(launcher);
    uint8_t block[IntegrityBlockSize];
    formatIntegrityBlock(checksums, block);
    out.insert(out.end(), block, block + IntegrityBlockSize);
    return out;
}

}  // namespace

// Every failure returns at once with its message printed: a usage error for a malformed command
// line, ExitFailure for a problem with names, inputs or packing. The output is touched only by the
// last call that can fail.
int runBuild(const Arguments& args, size_t first)
{
    std::string output, arch = "x86", launcherPath, setupPath;
    PackLevel level = PackLevel::Best;
    std::vector<MemberArg> memberArgs;
    ArgumentReader reader(args, first);
    std::string arg, value, error;
    bool isOption;
    while (reader.next(&arg, &isOption)) {
        if (!isOption) return usageError("build", "unexpected argument '" + arg + "'");
        if (arg == "-h" || arg == "--help") {
            fputs(kHelp, stdout);
            return ExitOk;
        }
        // Decided before value() is called, so that an unknown option at the end of the line is
        // reported as unknown and not as lacking a value.
        const bool takesValue = arg == "-o" || arg == "--output" || arg == "--arch" ||
                                arg == "--launcher" || arg == "--setup" || arg == "--member" ||
                                arg == "--level";
        if (!takesValue) return usageError("build", "unknown option '" + arg + "'");
        if (!reader.value(arg, &value, &error)) return usageError("build", error);
        // A repeated option overwrites the earlier one, except --member, which collects.
        if (arg == "-o" || arg == "--output") {
            output = value;
        } else if (arg == "--arch") {
            if (value != "x86" && value != "x64") {
                return usageError("build", "--arch must be x86 or x64, not '" + value + "'");
            }
            arch = value;
        } else if (arg == "--launcher") {
            launcherPath = value;
        } else if (arg == "--setup") {
            setupPath = value;
        } else if (arg == "--level") {
            if (!parseLevel(value, &level)) {
                return usageError("build", "--level must be fast or best, not '" + value + "'");
            }
        } else {
            // Only the first '=' splits, so "a=b=c" means the name "a" and the path "b=c".
            const size_t equals = value.find('=');
            if (equals == std::string::npos) {
                return usageError("build", "--member takes NAME=PATH, not '" + value + "'");
            }
            memberArgs.push_back({value.substr(0, equals), value.substr(equals + 1)});
        }
    }
    if (output.empty()) return usageError("build", "no output given (-o OUT.exe)");
    if (memberArgs.size() != ArchiveMemberCount) {
        return usageError("build", "a patch holds exactly three members; " +
                                       std::to_string(memberArgs.size()) + " given");
    }

    // Names first: nothing is read or packed for a command that cannot succeed.
    std::vector<ArchiveMemberInput> members(ArchiveMemberCount);
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const std::string label = "member " + std::to_string(k + 1) + " '" +
                                  memberArgs[k].nameUtf8 + "'";
        std::string stored;
        const Cp1251Result converted = utf8ToCp1251(memberArgs[k].nameUtf8, &stored);
        if (!converted.ok) {
            return fail(label + ": the name cannot be stored in code page 1251 (" +
                        codePointText(converted.codePoint) + " at byte " +
                        std::to_string(converted.offset) + ")");
        }
        // Code page 1251 has one byte per character, so a '/' byte is a slash and never part of
        // another letter. This has to come before the checks below, which look at the name as it
        // will be stored.
        for (char& c : stored) {
            if (c == '/') c = '\\';
        }
        const MemberNameStatus status = checkMemberName(stored.data(), stored.size());
        if (status != MemberNameOk) {
            std::string reason = memberNameStatusText(status);
            if (status == MemberNameTooLong) {
                reason += " (" + std::to_string(stored.size()) + " bytes in code page 1251)";
            }
            return fail(label + ": " + reason);
        }
        // Compares only with the members before this one, whose names are already stored, so each
        // pair is looked at once. With case and slashes folded, "Data/a.txt" and "DATA\A.TXT"
        // count as one file.
        for (size_t j = 0; j < k; ++j) {
            const std::string earlier = foldName(members[j].name);
            const std::string folded = foldName(stored);
            const std::string other = "member " + std::to_string(j + 1) + " '" +
                                      memberArgs[j].nameUtf8 + "'";
            if (earlier == folded) {
                return fail(label + ": the same file as " + other);
            }
            // The patch creates no folders: one of the two could never be installed.
            if (isFolderOf(earlier, folded) || isFolderOf(folded, earlier)) {
                return fail(label + ": a file and a folder of the same name with " + other);
            }
        }
        members[k].name = stored;
    }

    const EmbeddedModules* embedded = embeddedFor(arch);
    // Passing this test means that `embedded` is non-null wherever it is used below: it is needed
    // only when at least one of the two paths is empty.
    if ((launcherPath.empty() || setupPath.empty()) && !embedded) {
        return fail("no " + arch + " launcher and setup library are built into this mkpatch " +
                    "(built in: " + builtArches() + "); pass --launcher and --setup");
    }
    std::vector<uint8_t> launcher, setup;
    if (launcherPath.empty()) {
        launcher.assign(embedded->launcher, embedded->launcher + embedded->launcherSize);
    } else if (!readWholeFile(launcherPath, MaxContainerSize, &launcher, &error)) {
        return fail(error);
    }
    if (setupPath.empty()) {
        setup.assign(embedded->setup, embedded->setup + embedded->setupSize);
    } else if (!readWholeFile(setupPath, 0xFFFFFFFFu, &setup, &error)) {
        return fail(error);
    }

    IntegrityBlock checksums;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const std::string label = "member " + std::to_string(k + 1) + " '" +
                                  memberArgs[k].nameUtf8 + "'";
        // Declared inside the loop, so the unpacked bytes of only one member are held at a time;
        // the packed streams stay in `members`.
        std::vector<uint8_t> data;
        if (!readWholeFile(memberArgs[k].path, 0xFFFFFFFFu, &data, &error)) {
            return fail(label + ": " + error);
        }
        if (data.empty()) {
            return fail(label + ": " + memberArgs[k].path +
                        " is empty, and a packed stream holds at least one byte");
        }
        if (!packChecked(data, level, label, &members[k].packed, &error)) return fail(error);
        members[k].unpackedSize = static_cast<uint32_t>(data.size());
        // Covers the unpacked bytes, so it tells whether a decoded member is right, whereas
        // archiveCrc below covers the region as stored.
        checksums.memberCrc[k] = crc32Update(0, data.data(), data.size());
    }
    checksums.libraryCrc = crc32Update(0, setup.data(), setup.size());
    std::vector<uint8_t> payload;
    if (setup.empty()) return fail("the setup library is empty");
    if (!packChecked(setup, level, "the setup library", &payload, &error)) return fail(error);

    std::vector<uint8_t> region;
    const ArchiveWriteResult archive = buildArchiveRegion(members, &region);
    if (archive.status != ArchiveWriteOk) {
        return fail(std::string("cannot build the archive: ") +
                    archiveWriteStatusText(archive.status));
    }
    // The integrity block sits in front of the archive yet holds the checksums of what comes after
    // it, so the archive region and the payload must be finished before the block is formatted.
    checksums.archiveCrc = crc32Update(0, region.data(), region.size());
    checksums.payloadCrc = crc32Update(0, payload.data(), payload.size());
    std::vector<uint8_t> container;
    const ContainerWriteStatus status = buildContainer(
        withIntegrityBlock(launcher, checksums), region, payload, static_cast<uint32_t>(setup.size()), &container);
    if (status != ContainerWriteOk) {
        return fail(std::string("cannot build the container: ") + containerWriteStatusText(status));
    }
    if (!writeFileReplacing(output, container.data(), container.size(), &error)) {
        return fail(error);
    }
    // The launcher figure leaves out the integrity block, so the parts listed add up to less than
    // the total.
    printf("%s: %s bytes (launcher %s, archive %s, setup library %s packed to %s)\n",
           output.c_str(), withSeparators(container.size()).c_str(),
           withSeparators(launcher.size()).c_str(), withSeparators(region.size()).c_str(),
           withSeparators(setup.size()).c_str(), withSeparators(payload.size()).c_str());
    return ExitOk;
}
