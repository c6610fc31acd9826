/*
 * Turns a patch on disk into a ContainerView and judges its parts from that view. loadContainer
 * must succeed first, because the later checks take offsets, sizes, codings and checksums from
 * what it filled in. The setup library and the members are each described as a StreamPlace and go
 * through checkStream, which decodes them and words the decoder's status as a message.
 * verifyContainer runs the checks in sequence and stops at the first fault; the failing step
 * returns false and leaves the reason in *error.
 */
#include "container/container_file.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "cli.h"
#include "container_parts.h"
#include "names/cp1251.h"
#include "names/name_rules_text.h"
#include "unpack.h"

namespace {

// The input file for the container's reader, keeping the message of a read that fails.
struct InputReader {
    // Borrowed, so the file must stay open for as long as the reader is in use.
    InputFile* file;
    std::string error;
};

// The callback that locateContainerParts reads through. Its result can only say yes or no, so the
// reason for a failed read is kept in the InputReader for loadContainer to pick up.
int readInputAt(void* context, uint64_t offset, void* buffer, uint32_t size)
{
    InputReader* reader = static_cast<InputReader*>(context);
    return reader->file->readAt(offset, buffer, size, &reader->error) ? 1 : 0;
}

// The CRC-32 of the file's bytes [offset, offset + size), read a MiB at a time.
bool crcOfFile(InputFile& file, uint64_t offset, uint64_t size, uint32_t* crc, std::string* error)
{
    // The buffer is no larger than the range itself. A size of 0 gives an empty buffer, the loop
    // does not run and the CRC-32 stays 0.
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(size, uint64_t(1) << 20)));
    *crc = 0;
    for (uint64_t at = 0; at < size;) {
        // The last piece is cut to what is left: a range of 2.5 MiB is read as 1, 1 and 0.5 MiB.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at));
        if (!file.readAt(offset + at, piece.data(), n, error)) return false;
        *crc = crc32Update(*crc, piece.data(), n);
        at += n;
    }
    return true;
}

}  // namespace

// After a false result the view may be only partly filled and must not be handed to the other
// functions.
bool loadContainer(InputFile& file, ContainerView* view, std::string* error)
{
    const std::string& path = file.path();
    view->fileSize = file.size();
    view->integrity = IntegrityAbsent;
    InputReader reader = {&file, std::string()};
    ContainerParts parts;
    // False here means that a read failed. Faults in the layout are reported separately, in
    // parts.payload and parts.archive, and are looked at below.
    if (!locateContainerParts(view->fileSize, readInputAt, &reader, &parts)) {
        *error = reader.error;
        return false;
    }
    // The limit applies to where the container ends, not to the file's own length, so bytes behind
    // it, such as a signature, do not count.
    if (parts.layout.fileSize > MaxContainerSize) {
        *error = path + ": not a patch, or truncated (a patch is smaller than 4 GiB)";
        return false;
    }
    // When both parts are at fault the payload's reason is given; the archive's shows only if the
    // payload is sound.
    const ContainerStatus status = parts.payload != ContainerOk ? parts.payload : parts.archive;
    // Said first in plain words, the layout's own reason after: a file that is not a patch
    // at all is the common case, and most readers want to know only that.
    if (status != ContainerOk) {
        *error = path + ": not a patch, or truncated (" + containerStatusText(status) + ")";
        return false;
    }
    view->layout = parts.layout;
    view->integrity = parts.integrity;
    // Without a whole block the view's checksums are not written here, which is why memberCoding
    // and the place functions test integrity before they use them.
    if (parts.integrity == IntegrityPresent) view->checksums = parts.checksums;
    const ContainerLayout& layout = view->layout;

    // The directory is found from the region's last four bytes; of the region only it and
    // the magic in front of it are read, and of the directory no more than its entries
    // can span, however large a forged directorySize.
    uint8_t lastFour[DirectorySizeFieldSize];
    // In a shorter region the last four bytes are not read at all, since the offset could then
    // fall in front of the region. locateArchiveDirectory gets null instead and gives its verdict
    // from the length.
    const bool hasLastFour = layout.archiveLength >= MinDirectorySize;
    if (hasLastFour && !file.readAt(layout.archiveOffset + layout.archiveLength - sizeof lastFour,
                                    lastFour, sizeof lastFour, error)) {
        return false;
    }
    uint32_t directoryStart = 0;
    ArchiveStatus archive =
        locateArchiveDirectory(hasLastFour ? lastFour : nullptr, layout.archiveLength, &directoryStart);
    if (archive == ArchiveOk) {
        uint8_t directory[DirectoryMagicSize + ArchiveDirectoryReadMax];
        // The cap also keeps the read within the fixed array above, which has room for the magic
        // and ArchiveDirectoryReadMax bytes.
        const size_t held = std::min<size_t>(layout.archiveLength - directoryStart, ArchiveDirectoryReadMax);
        // The read starts DirectoryMagicSize bytes early, so that one read brings the magic and,
        // right behind it, the entries.
        if (!file.readAt(layout.archiveOffset + directoryStart - DirectoryMagicSize, directory,
                         DirectoryMagicSize + held, error)) {
            return false;
        }
        // Only recorded here. A wrong magic does not stop the loading; checkDirectory is where it
        // becomes an error.
        view->directoryMagic = readU32(directory);
        archive = readArchiveDirectoryAt(directory + DirectoryMagicSize, directoryStart, layout.archiveLength,
                                         view->slots, nullptr);
    }
    if (archive != ArchiveOk) {
        *error = path + ": " + archiveStatusText(archive);
        return false;
    }
    // Counts everything from the directory's start to the region's end, the closing size field
    // included.
    view->directorySize = layout.archiveLength - directoryStart;
    // Members lie back to back from the region's start in directory order, so each offset is the
    // sum of the packed sizes before it: sizes of 100 and 50 put the first three members at 0, 100
    // and 150.
    uint64_t offset = 0;
    // Adds up the count field and then, for each entry, its fixed part and its name without a
    // terminator. The sum is kept in 64 bits so that it cannot wrap.
    uint64_t entriesEnd = directoryStart + MemberCountSize;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        view->memberOffsets[k] = offset;
        offset += view->slots[k].packedSize;
        entriesEnd += ArchiveEntryFixedSize + strlen(view->slots[k].name);
    }
    view->entriesEnd = entriesEnd;
    return true;
}

// Members are indexed from 0 but shown from 1, so k = 1 reads "member 2".
std::string memberLabel(const ContainerView& view, size_t k)
{
    return "member " + std::to_string(k + 1) + " (" + cp1251ForDisplay(view.slots[k].name) + ")";
}

// Works on the view alone and reads nothing from the file, so it is the cheapest check to run
// first.
bool checkDirectory(const ContainerView& view, std::string* error)
{
    const ContainerLayout& layout = view.layout;
    if (view.directoryMagic != ContainerMagic) {
        *error = "the archive directory does not begin with the magic AA FF AA FF";
        return false;
    }
    // directorySize begins DirectorySizeFieldSize bytes before the region's end, and the entries
    // must reach exactly that far. In a region of 1000 bytes with a field of 4, entries that end
    // at 990 leave 6 bytes unaccounted for.
    if (view.entriesEnd != layout.archiveLength - DirectorySizeFieldSize) {
        *error = "the archive directory holds " +
                 std::to_string(layout.archiveLength - DirectorySizeFieldSize - view.entriesEnd) +
                 " bytes after its last entry";
        return false;
    }
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const MemberSlot& slot = view.slots[k];
        const MemberNameStatus name = checkMemberName(slot.name, strlen(slot.name));
        if (name != MemberNameOk) {
            *error = memberLabel(view, k) + ": " + memberNameFaultText(slot.name);
            return false;
        }
    }
    // This has to come before the loop below: with a damaged block memberCoding answers
    // CodingPacked, and the size test for stored members would be skipped without a word.
    if (view.integrity == IntegrityDamaged) {
        *error = integrityStatusText(view.integrity);
        return false;
    }
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const MemberSlot& slot = view.slots[k];
        if (memberCoding(view, k) == CodingStored && slot.packedSize != slot.unpackedSize) {
            *error = memberLabel(view, k) + ": stored as it is, but " + std::to_string(slot.packedSize) +
                     " bytes are recorded for its " + std::to_string(slot.unpackedSize);
            return false;
        }
    }
    return true;
}

// A damaged block is treated like a missing one: its coding records are not consulted here.
uint32_t memberCoding(const ContainerView& view, size_t k)
{
    return view.integrity == IntegrityPresent ? view.checksums.codings[k].coding : uint32_t{CodingPacked};
}

// Reads the coding record without testing integrity, so it is only for a member that memberCoding
// calls a delta, which it can do only when a whole block is present.
bool checkOldFile(const ContainerView& view, size_t k, InputFile& oldFile, std::string* error)
{
    const MemberCodingRecord& record = view.checksums.codings[k];
    // The size is compared first because it costs nothing, while the CRC-32 takes a read of the
    // whole old file.
    if (oldFile.size() != record.baseSize) {
        *error = memberLabel(view, k) + ": its old file " + oldFile.path() + " is " +
                 withSeparators(oldFile.size()) + " bytes, but the patch was made against one of " +
                 withSeparators(record.baseSize) + " bytes";
        return false;
    }
    uint32_t crc = 0;
    if (!crcOfFile(oldFile, 0, oldFile.size(), &crc, error)) return false;
    if (crc != record.baseCrc) {
        // Only text of bounded length goes through the buffer; the label and the path, which may
        // be long, are joined as strings.
        char text[96];
        snprintf(text, sizeof text, " has CRC-32 0x%08X, but the patch was made against 0x%08X", crc,
                 record.baseCrc);
        *error = memberLabel(view, k) + ": its old file " + oldFile.path() + text;
        return false;
    }
    return true;
}

// The reader keeps a reference to `oldFile`, which must outlive the OldFile returned and its
// copies.
OldFile oldFileReader(InputFile& oldFile)
{
    OldFile old;
    old.size = oldFile.size();
    old.read = [&oldFile](uint64_t offset, uint8_t* to, size_t size, std::string* error) {
        return oldFile.readAt(offset, to, size, error);
    };
    return old;
}

namespace {

// The output of a decoder's buffer, for a stream that no match can reach back past.
class Discard : public DecodedSink {
public:
    bool take(const uint8_t*, size_t, std::string*) override { return true; }
    // Reached only if checkStream picks this sink for a stream whose decoder does ask back, so it
    // fails loudly instead of handing over made-up bytes.
    bool giveBack(uint64_t, uint8_t*, size_t, std::string* error) override
    {
        *error = "internal error: bytes asked back from a stream that was not kept";
        return false;
    }
};

// Gives the setup library and the members one shape, so that checkStream needs no cases for them.
// `crc` points into the view, which must therefore outlive the place.
struct StreamPlace {
    uint64_t fileOffset;
    uint32_t packedSize;
    uint32_t unpackedSize;
    const uint32_t* crc;  // the CRC-32 recorded, or null
    std::string label;
    uint32_t coding;      // a MemberCoding
};

// The setup library has no coding record and counts as packed, so it needs no old file. With a
// null CRC-32 it is still decoded, only not compared.
StreamPlace setupLibraryPlace(const ContainerView& view)
{
    const ContainerLayout& layout = view.layout;
    return {layout.payloadOffset, layout.trailer.packedSize, layout.trailer.unpackedSize,
            view.integrity == IntegrityPresent ? &view.checksums.libraryCrc : nullptr,
            "the setup library", CodingPacked};
}

// memberOffsets count from the region's start, so archiveOffset is added to get a place in the
// file.
StreamPlace memberPlace(const ContainerView& view, size_t k)
{
    return {view.layout.archiveOffset + view.memberOffsets[k], view.slots[k].packedSize,
            view.slots[k].unpackedSize,
            view.integrity == IntegrityPresent ? &view.checksums.memberCrc[k] : nullptr,
            memberLabel(view, k), memberCoding(view, k)};
}

// The stream's bytes, read from the file; *failed is set when a read fails.
PackedStream readFromFile(InputFile& file, const StreamPlace& place, bool* failed)
{
    PackedStream stream;
    stream.size = place.packedSize;
    // File and place are captured by reference and must outlive the stream. The flag lets
    // checkStream tell a failed read of the patch from a failure of the output.
    stream.read = [&file, &place, failed](uint64_t offset, uint8_t* to, size_t size, std::string* error) {
        if (file.readAt(place.fileOffset + offset, to, size, error)) return true;
        *failed = true;
        return false;
    };
    return stream;
}

// There are three ways to fail: a delta without its old file is refused at once, a read or the
// sink may fail during decoding, and a decoding that ran its course may end with a status other
// than MemberDecodeOk.
bool checkStream(InputFile& file, const StreamPlace& place, DecodedSink* output, const OldFile* old,
                 std::string* error)
{
    const std::string& label = place.label;
    if (codingIsDelta(place.coding) && old == nullptr) {
        *error = label + ": coded against its old file, which is not given (--base DIR)";
        return false;
    }
    // Without an output the bytes are kept only as far as the decoder may ask for them
    // again: not at all when its buffer holds the whole stream, or the coding never asks.
    Discard discard;
    // With a memory limit of 0 the first bytes taken go straight to a temporary file. As that file
    // is created only then, an unused copy costs no disk space.
    DecodedCopy copy(0);
    // The bound is exact: a packed stream of just the buffer's size goes to Discard, and one byte
    // more makes it go to the copy.
    const bool asksBack = place.coding != CodingStored && !codingIsProgram(place.coding) &&
                          place.unpackedSize > memberDecodeBuffers().buffer;
    DecodedSink* sink = output ? output : asksBack ? static_cast<DecodedSink*>(&copy)
                                                   : static_cast<DecodedSink*>(&discard);
    MemberDecodeResult end;
    std::string why;
    bool readFailed = false;
    try {
        const PackedStream stream = readFromFile(file, place, &readFailed);
        // Only the coding is filled in; comparing the old file's size and CRC-32 is left to
        // checkOldFile.
        const MemberCodingRecord record = {place.coding, 0, 0};
        // False means that something around the stream failed, such as a read or the sink. Faults
        // of the stream itself come back as true with a status, sorted out below.
        if (!decodeMemberFrom(stream, record, old, place.unpackedSize, place.crc, *sink, &end, &why)) {
            // The output's own messages name its file; a failed read of the patch, of the
            // old file or of the temporary file, is said of the stream.
            *error = output && !readFailed ? why : label + ": " + why;
            return false;
        }
    } catch (const std::bad_alloc&) {
        *error = label + ": out of memory for the few MiB that decoding takes";
        return false;
    }
    const char* damage = end.damage;
    if (end.status == MemberDecodeTooLarge) {
        // This status is worded here and then shares the message for damaged streams below.
        damage = "the old file and the member together are longer than a stream may be";
    } else if (end.status == MemberDecodeNoOld || end.status == MemberDecodeNoRoom) {
        *error = label + ": " + memberDecodeStatusText(end.status);
        return false;
    }
    switch (end.status) {
    case MemberDecodeOverflow:
        *error = label + ": decodes to more than its recorded " + std::to_string(place.unpackedSize) + " bytes";
        return false;
    case MemberDecodeDamaged:
    // The position is given twice, within the stream and within the file: damage at byte 500 of a
    // stream that begins at 10000 is reported at file offset 10500.
    case MemberDecodeTooLarge:
        *error = label + ": damaged " + (codingIsDelta(place.coding) ? "delta" : "stream") + " (" + damage +
                 " at byte " + std::to_string(end.consumed) + " of " + std::to_string(place.packedSize) +
                 ", file offset " + std::to_string(place.fileOffset + end.consumed) + ")";
        return false;
    case MemberDecodeWrongCount:
        *error = label + ": decodes to " + std::to_string(end.count) + " bytes, but " +
                 std::to_string(place.unpackedSize) + " are recorded";
        return false;
    case MemberDecodeWrongEnd:
        *error = label + ": the stream ends after " + std::to_string(end.consumed) + " bytes, but " +
                 std::to_string(place.packedSize) + " are recorded";
        return false;
    case MemberDecodeCrcMismatch: {
        char text[96];
        // place.crc is dereferenced, so this status may come only when a CRC-32 was handed to the
        // decoder.
        snprintf(text, sizeof text, ": CRC-32 0x%08X, but 0x%08X is recorded", end.crc, *place.crc);
        *error = label + text;
        return false;
    }
    case MemberDecodeOk:
        return true;
    default:
        *error = label + ": internal error: " + memberDecodeStatusText(end.status);
        return false;
    }
}

// Collects the first bytes of a stream and stops it when it has them all.
class Head : public DecodedSink {
public:
    // `to` is the caller's and must have room for `capacity` bytes.
    Head(uint8_t* to, size_t capacity) : to_(to), capacity_(capacity) {}
    size_t size() const { return size_; }

    bool take(const uint8_t* data, size_t size, std::string*) override
    {
        // What does not fit is dropped: with 90 of 100 bytes held, a piece of 30 adds 10, and the
        // false returned then ends the decoding although nothing is wrong.
        const size_t n = std::min(size, capacity_ - size_);
        memcpy(to_ + size_, data, n);
        size_ += n;
        return size_ < capacity_;
    }
    bool giveBack(uint64_t position, uint8_t* to, size_t size, std::string*) override
    {
        // Compared by subtraction, since position + size could wrap for large values.
        if (position > size_ || size > size_ - position) return false;
        memcpy(to, to_ + position, size);
        return true;
    }

private:
    uint8_t* to_;
    size_t capacity_;
    size_t size_ = 0;
};

}  // namespace

bool checkSetupLibrary(InputFile& file, const ContainerView& view, DecodedSink* output,
                       std::string* error)
{
    return checkStream(file, setupLibraryPlace(view), output, nullptr, error);
}

bool checkMember(InputFile& file, const ContainerView& view, size_t k, DecodedSink* output,
                 const OldFile* old, std::string* error)
{
    return checkStream(file, memberPlace(view, k), output, old, error);
}

bool checkStoredBytes(InputFile& file, const ContainerView& view, std::string* error)
{
    // Without recorded checksums there is nothing to compare, which counts as a pass.
    if (view.integrity != IntegrityPresent) return true;
    const ContainerLayout& layout = view.layout;
    uint32_t archiveCrc = 0;
    uint32_t payloadCrc = 0;
    char text[128];
    if (!crcOfFile(file, layout.archiveOffset, layout.archiveLength, &archiveCrc, error)) return false;
    if (archiveCrc != view.checksums.archiveCrc) {
        snprintf(text, sizeof text, "the archive region: CRC-32 0x%08X, but 0x%08X is recorded",
                 archiveCrc, view.checksums.archiveCrc);
        *error = text;
        return false;
    }
    if (!crcOfFile(file, layout.payloadOffset, layout.trailer.packedSize, &payloadCrc, error)) {
        return false;
    }
    if (payloadCrc != view.checksums.payloadCrc) {
        snprintf(text, sizeof text,
                 "the setup library's packed stream: CRC-32 0x%08X, but 0x%08X is recorded",
                 payloadCrc, view.checksums.payloadCrc);
        *error = text;
        return false;
    }
    return true;
}

bool verifyContainer(InputFile& file, const ContainerView& view, const OldFile* const olds[ArchiveMemberCount],
                     std::vector<size_t>* unchecked, std::string* error)
{
    if (!checkDirectory(view, error) || !checkSetupLibrary(file, view, nullptr, error)) return false;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        // `olds` may itself be null, meaning that no old files are given at all.
        const OldFile* old = olds ? olds[k] : nullptr;
        // Without an `unchecked` list the member falls through to checkMember, which reports the
        // missing old file as an error.
        if (codingIsDelta(memberCoding(view, k)) && old == nullptr && unchecked) {
            unchecked->push_back(k);
            continue;
        }
        if (!checkMember(file, view, k, nullptr, old, error)) return false;
    }
    // The archive region's CRC-32 covers the packed bytes of every member, so with checksums
    // recorded even a delta that was skipped above has its stored bytes checked.
    return checkStoredBytes(file, view, error);
}

size_t decodeSetupLibraryHead(InputFile& file, const ContainerView& view, uint8_t* to,
                              size_t capacity)
{
    const StreamPlace place = setupLibraryPlace(view);
    const size_t size = std::min<size_t>(capacity, place.unpackedSize);
    // The decoder stops once `size` bytes are out; a window of this much stream covers
    // them but for incompressible bytes, whose codes take a little more.
    DecodeBuffers buffers;
    // For 4096 bytes this asks for a window of 5120, or UnpackWindowMin if that is more.
    buffers.window = std::max<size_t>(size + size / 4, UnpackWindowMin);
    Head head(to, size);
    UnpackResult r;
    std::string error;
    try {
        bool readFailed = false;
        // The result is ignored because it is false even in the good case, when Head is full and
        // refuses more. The bytes collected are the only answer.
        if (size > 0) decodeInPieces(readFromFile(file, place, &readFailed), size, head, &r, &error, buffers);
    } catch (const std::bad_alloc&) {
    }
    // May be less than `size`: after a read error, damage or lack of memory the caller gets
    // whatever came out before.
    return head.size();
}
