#include "extraction.h"

#include "unpack.h"
#include "unpack_windowed.h"

unsigned progressPercent(uint32_t doneSize, uint32_t totalSize)
{
    if (totalSize == 0) {
        return 100;
    }
    const uint64_t percent = static_cast<uint64_t>(doneSize) * 100u / totalSize;
    return percent > 100u ? 100u : static_cast<unsigned>(percent);
}

int progressPosition(unsigned percent, unsigned scale)
{
    if (scale == 0) {
        scale = 100;
    }
    const uint64_t position = static_cast<uint64_t>(percent) * ProgressRange / scale;
    return position > static_cast<uint64_t>(ProgressRange) ? ProgressRange
                                                           : static_cast<int>(position);
}

namespace {

size_t nameLengthOf(const char* name)
{
    size_t length = 0;
    while (length < MemberNameCapacity && name[length] != '\0') {
        ++length;
    }
    return length;
}

enum MemberOutcome : int {
    MemberStaged,   // decoded, sound and set aside
    MemberFailed,   // its file cannot be written: it fails alone
    MemberUnsound,  // damaged, or refused by name
    MemberNoRoom,   // no memory or address space for its stream
};

// What the bar has been told: reports within a member are made only when they move it,
// and never reach the share at the member's end, which is reported after it as always.
struct Progress {
    uint32_t total;  // packed bytes of the three members
    unsigned shown;  // the percent last reported
};

void reportWithinMember(Progress& progress, uint32_t done, uint32_t memberEnd,
                        const ExtractionHooks& hooks)
{
    const unsigned percent = progressPercent(done, progress.total);
    if (percent > progress.shown && percent < progressPercent(memberEnd, progress.total)) {
        progress.shown = percent;
        hooks.reportPercent(hooks.context, percent);
    }
}

// A member on its way from the stream to its file.
struct MemberRun {
    const ExtractionHooks* hooks;
    uint32_t index;
    uint32_t start;       // where its stream begins in the region
    uint32_t packedSize;
    Progress* progress;
    uint32_t* regionCrc;  // with checksums: the region's, to which each stored byte is added once
    uint32_t summed;      // how much of the stream the region's checksum covers
    uint32_t crc;         // of the content written so far
    bool ioFailed;        // a write or a read back failed: the member fails alone
};

// A window of the member's stream, once the bar has been told how far the member has got.
// These are the bytes as stored: with checksums, each is added to the region's as it is
// first seen.
const uint8_t* viewStream(void* context, uint64_t offset, size_t size)
{
    MemberRun& member = *static_cast<MemberRun*>(context);
    const ExtractionHooks& hooks = *member.hooks;
    const uint32_t at = static_cast<uint32_t>(offset);
    if (at > 0) {
        reportWithinMember(*member.progress, member.start + at, member.start + member.packedSize, hooks);
    }
    const uint8_t* view = hooks.viewRegion(hooks.context, member.start + at, static_cast<uint32_t>(size));
    if (view != nullptr && member.regionCrc != nullptr && at + size > member.summed) {
        *member.regionCrc = crc32Update(*member.regionCrc, view + (member.summed - at), at + size - member.summed);
        member.summed = static_cast<uint32_t>(at + size);
    }
    return view;
}

void releaseStream(void* context, const uint8_t* view)
{
    const MemberRun& member = *static_cast<const MemberRun*>(context);
    member.hooks->releaseRegion(member.hooks->context, view);
}

// The content as it goes to the disk: summed as it is handed over. A write that fails
// ends the member as a read back that fails does.
int writeContent(void* context, const uint8_t* data, size_t size)
{
    MemberRun& member = *static_cast<MemberRun*>(context);
    if (member.regionCrc != nullptr) {
        member.crc = crc32Update(member.crc, data, size);
    }
    if (!member.hooks->writeMember(member.hooks->context, member.index, data, static_cast<uint32_t>(size))) {
        member.ioFailed = true;
        return 0;
    }
    return 1;
}

// Matches from farther back than the buffer keeps copy from the file written so far.
int readBack(void* context, size_t position, uint8_t* to, size_t size)
{
    MemberRun& member = *static_cast<MemberRun*>(context);
    if (!member.hooks->readMember(member.hooks->context, member.index, static_cast<uint32_t>(position), to,
                                  static_cast<uint32_t>(size))) {
        member.ioFailed = true;
        return 0;
    }
    return 1;
}

// Decodes one member into its file and has it set aside when sound. Its stream is viewed
// a window at a time, each window from where the decoder stopped in the one before, so
// that what must be mapped at once is one window however big the member. With checksums,
// its stored bytes, those after the stream's end marker too, are added to *regionCrc,
// each once, so that the region's checksum covers every member the run goes on past.
MemberOutcome stageOne(uint32_t index, const MemberSlot slots[ArchiveMemberCount], uint32_t start,
                       const uint32_t* crc, uint32_t* regionCrc, Progress& progress, const ExtractionHooks& hooks)
{
    const MemberSlot& slot = slots[index];
    // The name is checked before anything else so that a hostile archive cannot even
    // make us map or create a file for it.
    const size_t nameLength = nameLengthOf(slot.name);
    if (checkMemberName(slot.name, nameLength) != MemberNameOk ||
        (hooks.acceptName != nullptr && !hooks.acceptName(hooks.context, slot.name))) {
        return MemberUnsound;
    }
    // Two members that reach one file would have the second overwrite the first.
    for (uint32_t k = 0; k < index; ++k) {
        if (memberClash(slots[k].name, nameLengthOf(slots[k].name), slot.name, nameLength) != MemberClashNone) {
            return MemberUnsound;
        }
    }
    // Every stream yields at least its first byte, so a member of size 0 can never
    // decode to its declared length, and an empty stream decodes to nothing.
    if (slot.unpackedSize == 0 || slot.packedSize == 0) {
        return MemberUnsound;
    }
    if (hooks.beginMember(hooks.context, index, slot.name, slot.unpackedSize) != MemberStarted) {
        return MemberFailed;
    }

    MemberRun member = {&hooks, index, start, slot.packedSize, &progress, crc != nullptr ? regionCrc : nullptr,
                        0, 0, false};
    const UnpackWindowedIo io = {&member, viewStream, releaseStream, writeContent, readBack};
    const UnpackWindowedMemory memory = {hooks.streamWindow, hooks.buffer, hooks.bufferSize, hooks.bufferKeep};
    const UnpackResult result = unpackWindowed(io, slot.packedSize, slot.unpackedSize, memory);
    if (result.status == UnpackViewFailed) {
        hooks.stageMember(hooks.context, index, 0);
        return MemberNoRoom;
    }
    // The bytes after the stream's end marker are the region's too. A stream that did not
    // decode, or could not be written, ends the run, and the rest of it is of no use to
    // the region's checksum.
    const size_t window = hooks.streamWindow > UnpackWindowMin ? hooks.streamWindow : UnpackWindowMin;
    while (crc != nullptr && result.status == UnpackOk && !member.ioFailed && member.summed < slot.packedSize) {
        const uint32_t left = slot.packedSize - member.summed;
        const uint8_t* view = viewStream(&member, member.summed, left < window ? left : window);
        if (view == nullptr) {
            hooks.stageMember(hooks.context, index, 0);
            return MemberNoRoom;
        }
        hooks.releaseRegion(hooks.context, view);
    }
    if (member.ioFailed) {
        hooks.stageMember(hooks.context, index, 0);
        return MemberFailed;
    }
    // Most damage to a stream still decodes to the right length; only the checksum sees it.
    if (result.status != UnpackOk || result.count != slot.unpackedSize ||
        (crc != nullptr && member.crc != *crc)) {
        hooks.stageMember(hooks.context, index, 0);
        return MemberUnsound;
    }
    return hooks.stageMember(hooks.context, index, 1) ? MemberStaged : MemberFailed;
}

void dropStaged(const MemberOutcome outcomes[ArchiveMemberCount], uint32_t count,
                const ExtractionHooks& hooks)
{
    for (uint32_t k = 0; k < count; ++k) {
        if (outcomes[k] == MemberStaged) {
            hooks.finishMember(hooks.context, k, 0);
        }
    }
}

// Puts the three members, all set aside, in place as one: every target is held before
// the first move, and a move that fails has the ones before it undone, last first, so
// that the game folder ends with all three new files or exactly as it was. Returns 1
// when all three are in place.
int commitAll(const ExtractionHooks& hooks)
{
    uint32_t held = 0;
    while (held < ArchiveMemberCount && hooks.holdTarget(hooks.context, held)) {
        ++held;
    }
    uint32_t placed = 0;
    if (held == ArchiveMemberCount) {
        while (placed < ArchiveMemberCount && hooks.placeMember(hooks.context, placed)) {
            ++placed;
        }
    }
    if (placed == ArchiveMemberCount) {
        // Only now may the old files go.
        for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
            hooks.finishMember(hooks.context, k, 1);
        }
        return 1;
    }
    for (uint32_t k = placed; k > 0; --k) {
        hooks.restoreTarget(hooks.context, k - 1);
    }
    for (uint32_t k = placed; k < ArchiveMemberCount; ++k) {
        hooks.finishMember(hooks.context, k, 0);
    }
    return 0;
}

}  // namespace

int extractArchive(uint32_t archiveLength, const IntegrityBlock* checksums,
                   MemberSlot slots[ArchiveMemberCount], const ExtractionHooks& hooks)
{
    // The directory lies at the region's end and is found from its last four bytes.
    const uint8_t* lastFour = nullptr;
    if (archiveLength >= MinDirectorySize) {
        lastFour = hooks.viewRegion(hooks.context, archiveLength - DirectorySizeFieldSize,
                                    DirectorySizeFieldSize);
        if (lastFour == nullptr) {
            return 0;
        }
    }
    uint32_t directoryStart = 0;
    ArchiveStatus status = locateArchiveDirectory(lastFour, archiveLength, &directoryStart);
    if (lastFour != nullptr) {
        hooks.releaseRegion(hooks.context, lastFour);
    }
    if (status != ArchiveOk) {
        hooks.rejectDirectory(hooks.context, status);
        return 0;
    }
    // From the directory's magic on (directoryStart >= DirectoryMagicSize once located):
    // the stretch that the region's checksum covers after the member data.
    const uint32_t tailStart = directoryStart - DirectoryMagicSize;
    const uint8_t* tail = hooks.viewRegion(hooks.context, tailStart, archiveLength - tailStart);
    if (tail == nullptr) {
        return 0;
    }
    status = readArchiveDirectoryAt(tail + DirectoryMagicSize, directoryStart, archiveLength, slots,
                                    nullptr);

    // The directory reader has matched the packed sizes against the member data; they
    // are summed again here because every stream is viewed through them, and a sum past
    // the region would mean reading out of bounds.
    uint64_t sum = 0;
    for (uint32_t k = 0; status == ArchiveOk && k < ArchiveMemberCount; ++k) {
        sum += slots[k].packedSize;
    }
    if (status == ArchiveOk && sum > tailStart) {
        status = ArchivePackedSizeMismatch;
    }
    if (status != ArchiveOk) {
        hooks.releaseRegion(hooks.context, tail);
        hooks.rejectDirectory(hooks.context, status);
        return 0;
    }
    if (hooks.buffer == nullptr) {
        hooks.releaseRegion(hooks.context, tail);
        return 0;
    }
    Progress progress = {static_cast<uint32_t>(sum), 0};

    MemberOutcome outcomes[ArchiveMemberCount];
    uint32_t regionCrc = 0;
    uint32_t done = 0;
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        outcomes[k] = stageOne(k, slots, done,
                               checksums != nullptr ? &checksums->memberCrc[k] : nullptr,
                               &regionCrc, progress, hooks);
        // Without memory for one member the patch cannot be installed as a whole, and
        // with checksums it is all or nothing: a damaged member means a damaged download,
        // and a member that cannot be written means that the others may not be either.
        // Either way no game file may change, and the rest need not be decoded.
        if (outcomes[k] == MemberNoRoom || (checksums != nullptr && outcomes[k] != MemberStaged)) {
            dropStaged(outcomes, k, hooks);
            hooks.releaseRegion(hooks.context, tail);
            return 0;
        }
        done += slots[k].packedSize;
        progress.shown = progressPercent(done, progress.total);
        hooks.reportPercent(hooks.context, progress.shown);
    }
    if (checksums != nullptr) {
        regionCrc = crc32Update(regionCrc, tail, archiveLength - tailStart);
    }
    hooks.releaseRegion(hooks.context, tail);
    if (checksums != nullptr) {
        if (regionCrc != checksums->archiveCrc) {
            dropStaged(outcomes, ArchiveMemberCount, hooks);
            return 0;
        }
        return commitAll(hooks);
    }

    int result = 1;
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        if (outcomes[k] != MemberStaged || !hooks.finishMember(hooks.context, k, 1)) {
            result = 0;
        }
    }
    return result;
}
