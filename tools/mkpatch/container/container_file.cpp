#include "container/container_file.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "container_parts.h"
#include "names/cp1251.h"
#include "unpack.h"

namespace {

// The input file for the container's reader, keeping the message of a read that fails.
struct InputReader {
    InputFile* file;
    std::string error;
};

int readInputAt(void* context, uint64_t offset, void* buffer, uint32_t size)
{
    InputReader* reader = static_cast<InputReader*>(context);
    return reader->file->readAt(offset, buffer, size, &reader->error) ? 1 : 0;
}

// The CRC-32 of the file's bytes [offset, offset + size), read a MiB at a time.
bool crcOfFile(InputFile& file, uint64_t offset, uint64_t size, uint32_t* crc, std::string* error)
{
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(size, uint64_t(1) << 20)));
    *crc = 0;
    for (uint64_t at = 0; at < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at));
        if (!file.readAt(offset + at, piece.data(), n, error)) return false;
        *crc = crc32Update(*crc, piece.data(), n);
        at += n;
    }
    return true;
}

}  // namespace

bool loadContainer(InputFile& file, ContainerView* view, std::string* error)
{
    const std::string& path = file.path();
    view->fileSize = file.size();
    view->integrity = IntegrityAbsent;
    InputReader reader = {&file, std::string()};
    ContainerParts parts;
    if (!locateContainerParts(view->fileSize, readInputAt, &reader, &parts)) {
        *error = reader.error;
        return false;
    }
    if (parts.layout.fileSize > MaxContainerSize) {
        *error = path + ": not a patch, or truncated (a patch is smaller than 4 GiB)";
        return false;
    }
    const ContainerStatus status = parts.payload != ContainerOk ? parts.payload : parts.archive;
    // Said first in plain words, the layout's own reason after: a file that is not a patch
    // at all is the common case, and most readers want to know only that.
    if (status != ContainerOk) {
        *error = path + ": not a patch, or truncated (" + containerStatusText(status) + ")";
        return false;
    }
    view->layout = parts.layout;
    view->integrity = parts.integrity;
    if (parts.integrity == IntegrityPresent) view->checksums = parts.checksums;
    const ContainerLayout& layout = view->layout;

    // The directory is found from the region's last four bytes; of the region only it and
    // the magic in front of it are read, and of the directory no more than its entries
    // can span, however large a forged directorySize.
    uint8_t lastFour[DirectorySizeFieldSize];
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
        const size_t held = std::min<size_t>(layout.archiveLength - directoryStart, ArchiveDirectoryReadMax);
        if (!file.readAt(layout.archiveOffset + directoryStart - DirectoryMagicSize, directory,
                         DirectoryMagicSize + held, error)) {
            return false;
        }
        view->directoryMagic = readU32(directory);
        archive = readArchiveDirectoryAt(directory + DirectoryMagicSize, directoryStart, layout.archiveLength,
                                         view->slots, nullptr);
    }
    if (archive != ArchiveOk) {
        *error = path + ": " + archiveStatusText(archive);
        return false;
    }
    view->directorySize = layout.archiveLength - directoryStart;
    uint64_t offset = 0;
    uint64_t entriesEnd = directoryStart + MemberCountSize;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        view->memberOffsets[k] = offset;
        offset += view->slots[k].packedSize;
        entriesEnd += ArchiveEntryFixedSize + strlen(view->slots[k].name);
    }
    view->entriesEnd = entriesEnd;
    return true;
}

std::string memberLabel(const ContainerView& view, size_t k)
{
    return "member " + std::to_string(k + 1) + " (" + cp1251ForDisplay(view.slots[k].name) + ")";
}

bool checkDirectory(const ContainerView& view, std::string* error)
{
    const ContainerLayout& layout = view.layout;
    if (view.directoryMagic != ContainerMagic) {
        *error = "the archive directory does not begin with the magic AA FF AA FF";
        return false;
    }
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
            *error = memberLabel(view, k) + ": " + memberNameStatusText(name);
            return false;
        }
    }
    if (view.integrity == IntegrityDamaged) {
        *error = integrityStatusText(view.integrity);
        return false;
    }
    return true;
}

namespace {

// The output of a decoder's buffer, for a stream that no match can reach back past.
class Discard : public DecodedSink {
public:
    bool take(const uint8_t*, size_t, std::string*) override { return true; }
    bool giveBack(uint64_t, uint8_t*, size_t, std::string* error) override
    {
        *error = "internal error: bytes asked back from a stream that was not kept";
        return false;
    }
};

// Passes a stream's output on, computing its CRC-32 as it goes.
class Checksummed : public DecodedSink {
public:
    explicit Checksummed(DecodedSink* next) : next_(next) {}
    uint32_t crc() const { return crc_; }

    bool take(const uint8_t* data, size_t size, std::string* error) override
    {
        crc_ = crc32Update(crc_, data, size);
        return next_->take(data, size, error);
    }
    bool giveBack(uint64_t position, uint8_t* to, size_t size, std::string* error) override
    {
        return next_->giveBack(position, to, size, error);
    }

private:
    DecodedSink* next_;
    uint32_t crc_ = 0;
};

struct StreamPlace {
    uint64_t fileOffset;
    uint32_t packedSize;
    uint32_t unpackedSize;
    const uint32_t* crc;  // the CRC-32 recorded, or null
    std::string label;
};

StreamPlace setupLibraryPlace(const ContainerView& view)
{
    const ContainerLayout& layout = view.layout;
    return {layout.payloadOffset, layout.trailer.packedSize, layout.trailer.unpackedSize,
            view.integrity == IntegrityPresent ? &view.checksums.libraryCrc : nullptr,
            "the setup library"};
}

StreamPlace memberPlace(const ContainerView& view, size_t k)
{
    return {view.layout.archiveOffset + view.memberOffsets[k], view.slots[k].packedSize,
            view.slots[k].unpackedSize,
            view.integrity == IntegrityPresent ? &view.checksums.memberCrc[k] : nullptr,
            memberLabel(view, k)};
}

// The stream's bytes, read from the file; *failed is set when a read fails.
PackedStream readFromFile(InputFile& file, const StreamPlace& place, bool* failed)
{
    PackedStream stream;
    stream.size = place.packedSize;
    stream.read = [&file, &place, failed](uint64_t offset, uint8_t* to, size_t size, std::string* error) {
        if (file.readAt(place.fileOffset + offset, to, size, error)) return true;
        *failed = true;
        return false;
    };
    return stream;
}

bool checkStream(InputFile& file, const StreamPlace& place, DecodedSink* output, std::string* error)
{
    // Without an output the bytes are kept only as far as the decoder may ask for them
    // again: not at all when its buffer holds the whole stream.
    Discard discard;
    DecodedCopy copy(0);
    DecodedSink* kept = output ? output : place.unpackedSize <= DecodeBuffers().buffer
                                              ? static_cast<DecodedSink*>(&discard)
                                              : static_cast<DecodedSink*>(&copy);
    Checksummed sink(kept);
    const std::string& label = place.label;
    UnpackResult r;
    std::string why;
    bool readFailed = false;
    try {
        if (!decodeInPieces(readFromFile(file, place, &readFailed), place.unpackedSize, sink, &r, &why)) {
            // The output's own messages name its file; a failed read of the patch, or of
            // the temporary file, is said of the stream.
            *error = output && !readFailed ? why : label + ": " + why;
            return false;
        }
    } catch (const std::bad_alloc&) {
        *error = label + ": out of memory for the few MiB that decoding takes";
        return false;
    }
    if (r.status == UnpackOutputOverflow) {
        *error = label + ": decodes to more than its recorded " + std::to_string(place.unpackedSize) +
                 " bytes";
        return false;
    }
    if (r.status != UnpackOk) {
        *error = label + ": damaged stream (" + unpackStatusText(r.status) + " at byte " +
                 std::to_string(r.consumed) + " of " + std::to_string(place.packedSize) +
                 ", file offset " + std::to_string(place.fileOffset + r.consumed) + ")";
        return false;
    }
    if (r.count != place.unpackedSize) {
        *error = label + ": decodes to " + std::to_string(r.count) + " bytes, but " +
                 std::to_string(place.unpackedSize) + " are recorded";
        return false;
    }
    if (r.consumed != place.packedSize) {
        *error = label + ": the stream ends after " + std::to_string(r.consumed) +
                 " bytes, but " + std::to_string(place.packedSize) + " are recorded";
        return false;
    }
    if (place.crc && sink.crc() != *place.crc) {
        char text[96];
        snprintf(text, sizeof text, ": CRC-32 0x%08X, but 0x%08X is recorded", sink.crc(), *place.crc);
        *error = label + text;
        return false;
    }
    return true;
}

// Collects the first bytes of a stream and stops it when it has them all.
class Head : public DecodedSink {
public:
    Head(uint8_t* to, size_t capacity) : to_(to), capacity_(capacity) {}
    size_t size() const { return size_; }

    bool take(const uint8_t* data, size_t size, std::string*) override
    {
        const size_t n = std::min(size, capacity_ - size_);
        memcpy(to_ + size_, data, n);
        size_ += n;
        return size_ < capacity_;
    }
    bool giveBack(uint64_t position, uint8_t* to, size_t size, std::string*) override
    {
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
    return checkStream(file, setupLibraryPlace(view), output, error);
}

bool checkMember(InputFile& file, const ContainerView& view, size_t k, DecodedSink* output,
                 std::string* error)
{
    return checkStream(file, memberPlace(view, k), output, error);
}

bool checkStoredBytes(InputFile& file, const ContainerView& view, std::string* error)
{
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

bool verifyContainer(InputFile& file, const ContainerView& view, std::string* error)
{
    if (!checkDirectory(view, error) || !checkSetupLibrary(file, view, nullptr, error)) return false;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        if (!checkMember(file, view, k, nullptr, error)) return false;
    }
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
    buffers.window = std::max<size_t>(size + size / 4, UnpackWindowMin);
    Head head(to, size);
    UnpackResult r;
    std::string error;
    try {
        bool readFailed = false;
        if (size > 0) decodeInPieces(readFromFile(file, place, &readFailed), size, head, &r, &error, buffers);
    } catch (const std::bad_alloc&) {
    }
    return head.size();
}
