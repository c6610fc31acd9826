#include <stdint.h>
#include <stdio.h>

#include "cli.h"
#include "commands/commands.h"
#include "commands/inspect_args.h"
#include "commands/json_writer.h"
#include "commands/module_sniff.h"
#include "container/container_file.h"
#include "names/cp1251.h"

namespace {

const char* const kListHelp =
    "Usage: mkpatch list FILE... [--json] [--quiet]\n"
    "\n"
    "Shows a patch executable's trailer, archive and members (names in UTF-8), with each\n"
    "member's packed and unpacked size and coding (packed; stored as it is; or a delta,\n"
    "coded against its old file, whose size and CRC-32 are shown), the file's size and\n"
    "where the container ends in it: a signed patch carries its Authenticode signature\n"
    "after the container, which is named here and not checked ('osslsigncode verify' or\n"
    "'signtool verify' checks it).\n"
    "Reads only the layout; 'verify' decodes the streams. Several patches are listed one\n"
    "after another; the exit status is 1 when any of them could not be read as a patch.\n"
    "\n"
    "  --json       print one JSON object instead of a table (for several patches, an\n"
    "               array of them); a patch that cannot be listed gives an object with\n"
    "               \"file\" and \"error\": {\"kind\", \"message\"}\n"
    "  -q, --quiet  print nothing but errors: the exit status says whether FILE reads as\n"
    "               a patch\n"
    "  -h, --help   show this help\n";

const int kListFormatVersion = 1;

// The table's form of the ratio: 250 bytes packed from 1000 give "25.0%", and a stream longer than
// its input gives more than 100. An unpacked size of 0 gives "0.0%" instead of a division by zero.
// Multiplying by 100.0 first makes the product a double, so a packed size near 4 GiB does not
// wrap.
std::string ratioText(uint32_t packed, uint32_t unpacked)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f%%",
             unpacked ? 100.0 * packed / static_cast<double>(unpacked) : 0.0);
    return text;
}

// The JSON form: a fraction, 0.25 where ratioText says 25.0%. Without the cast the division would
// be between integers and give 0 whenever packing saved anything.
double ratio(uint32_t packed, uint32_t unpacked)
{
    return unpacked ? static_cast<double>(packed) / unpacked : 0.0;
}

// The launcher image: what precedes the integrity block, or the archive when there is none.
uint64_t launcherSizeOf(const ContainerView& view)
{
    // Only a block that reads as present has a known size, because view.checksums is filled in for
    // no other state. A damaged block is therefore counted as part of the launcher.
    return view.layout.archiveOffset -
           (view.integrity == IntegrityPresent ? integrityBlockSize(view.checksums) : 0);
}

// Where the container ends (before a signature) and its checksums, as JSON members.
void printIntegrityJson(const ContainerView& view)
{
    printf("  \"containerEnd\": %llu,\n", static_cast<unsigned long long>(view.layout.fileSize));
    // Null stands for an absent block and for a damaged one alike; in both cases view.checksums
    // holds nothing to print.
    if (view.integrity != IntegrityPresent) {
        printf("  \"integrity\": null,\n");
        return;
    }
    const IntegrityBlock& c = view.checksums;
    const uint32_t size = integrityBlockSize(view.checksums);
    // The version is not stored in the view but told from the block's size. The block ends where
    // the archive begins, which gives its offset. The three member checksums are written out one
    // by one, so a change of ArchiveMemberCount has to be made here too.
    printf("  \"integrity\": {\"version\": %u, \"offset\": %llu, \"size\": %u, \"setupLibraryCrc32\": %u, "
           "\"memberCrc32\": [%u, %u, %u], \"archiveCrc32\": %u, \"payloadCrc32\": %u},\n",
           size == IntegrityBlockSize ? IntegrityVersion : IntegrityVersionCodings,
           static_cast<unsigned long long>(view.layout.archiveOffset - size), size,
           c.libraryCrc, c.memberCrc[0], c.memberCrc[1], c.memberCrc[2], c.archiveCrc,
           c.payloadCrc);
}

// A patch that cannot be listed: the message on stderr, and with --json its object on
// stdout, so that a script reads an answer for every patch it gave.
int patchError(ErrorKind kind, const std::string& file, const std::string& message)
{
    fprintf(stderr, "mkpatch: error: %s\n", message.c_str());
    if (jsonOutput() && !quiet()) {
        printf("{\"formatVersion\": %d, \"file\": %s, \"exitStatus\": %d, \"error\": %s}\n",
               kListFormatVersion, jsonString(file).c_str(), ExitFailure,
               jsonErrorObject(kind, message).c_str());
    }
    return ExitFailure;
}

// One patch's listing; `a.file` names it.
int listPatch(const InspectArgs& a)
{
    InputFile file;
    ContainerView view;
    std::string error;
    if (!file.open(a.file, UINT64_MAX, &error)) return patchError(ErrorKind::Input, a.file, error);
    if (!loadContainer(file, &view, &error)) return patchError(ErrorKind::NotAPatch, a.file, error);
    if (quiet()) return ExitOk;
    const ContainerLayout& l = view.layout;
    const PayloadTrailer& t = l.trailer;
    // What follows the container: an Authenticode signature (with its padding).
    const uint64_t signature = view.fileSize - l.fileSize;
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
        if (signature) {
            printf("  \"signature\": {\"kind\": \"Authenticode\", \"offset\": %llu, \"size\": %llu, "
                   "\"checked\": false},\n",
                   static_cast<unsigned long long>(l.fileSize), static_cast<unsigned long long>(signature));
        } else {
            printf("  \"signature\": null,\n");
        }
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
        for (size_t k = 0; k < ArchiveMemberCount; ++k) {
            const MemberSlot& s = view.slots[k];
            const uint32_t coding = memberCoding(view, k);
            const MemberCodingRecord& record = view.checksums.codings[k];
            char oldFile[80] = "null";
            if (codingIsDelta(coding)) {
                snprintf(oldFile, sizeof oldFile, "{\"size\": %u, \"crc32\": %u}", record.baseSize,
                         record.baseCrc);
            }
            printf("    {\"name\": %s, \"offset\": %llu, \"packedSize\": %u, \"unpackedSize\": %u, "
                   "\"ratio\": %.4f, \"coding\": %s, \"oldFile\": %s}%s\n",
                   jsonString(cp1251ToUtf8Lossy(s.name)).c_str(),
                   static_cast<unsigned long long>(l.archiveOffset + view.memberOffsets[k]),
                   s.packedSize, s.unpackedSize, ratio(s.packedSize, s.unpackedSize),
                   jsonString(memberCodingName(coding)).c_str(), oldFile,
                   k + 1 < ArchiveMemberCount ? "," : "");
        }
        printf("  ]\n}\n");
        return ExitOk;
    }
    const std::string unknown = "not a Windows module";
    printf("%s: %s bytes\n", a.file.c_str(), withSeparators(view.fileSize).c_str());
    printf("  container       ends at offset %s%s\n", withSeparators(l.fileSize).c_str(),
           signature ? "" : ", the end of the file");
    if (signature) {
        printf("  Authenticode signature: %s bytes, not checked\n", withSeparators(signature).c_str());
    }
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
    printf("\n  %12s %12s %7s  %-23s  %s\n", "packed", "unpacked", "ratio", "coding", "name");
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const MemberSlot& s = view.slots[k];
        const uint32_t coding = memberCoding(view, k);
        printf("  %12s %12s %7s  %-23s  %s\n", withSeparators(s.packedSize).c_str(),
               withSeparators(s.unpackedSize).c_str(),
               ratioText(s.packedSize, s.unpackedSize).c_str(), memberCodingName(coding),
               cp1251ForDisplay(s.name).c_str());
        if (codingIsDelta(coding)) {
            const MemberCodingRecord& record = view.checksums.codings[k];
            printf("  %12s %12s %7s  %-23s    old file %s bytes, CRC-32 0x%08X\n", "", "", "", "",
                   withSeparators(record.baseSize).c_str(), record.baseCrc);
        }
    }
    return ExitOk;
}

}  // namespace

int runList(const Arguments& args, size_t first)
{
    InspectArgs a;
    int exitCode;
    if (!parseInspectArgs("list", kListHelp, args, first, &a, &exitCode)) return exitCode;
    // Several patches: one listing after another (with --json, an array of the objects),
    // and the exit status 1 when any could not be listed.
    const InspectArgs all = a;
    int status = ExitOk;
    const bool array = jsonOutput() && all.files.size() > 1 && !quiet();
    if (array) printf("[\n");
    for (size_t i = 0; i < all.files.size(); ++i) {
        if (i > 0 && !quiet()) printf(array ? ",\n" : "\n");
        a.file = all.files[i];
        if (listPatch(a) != ExitOk) status = ExitFailure;
    }
    if (array) printf("]\n");
    return status;
}
