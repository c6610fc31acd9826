#include "extraction.h"

#include <string.h>

#include "member_decode.h"
#include "resume.h"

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
    MemberInPlace,  // an earlier run installed it: nothing to decode or move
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

// The content as it goes to the disk. A write that fails ends the member as a read back
// that fails does.
int writeContent(void* context, const uint8_t* data, size_t size)
{
    MemberRun& member = *static_cast<MemberRun*>(context);
    if (!member.hooks->writeMember(member.hooks->context, member.index, data, static_cast<uint32_t>(size))) {
        member.ioFailed = true;
        return 0;
    }
    return 1;
}

// Matches from farther back than the buffer keeps copy from the file written so far.
int readBack(void* context, uint64_t position, uint8_t* to, size_t size)
{
    MemberRun& member = *static_cast<MemberRun*>(context);
    if (!member.hooks->readMember(member.hooks->context, member.index, static_cast<uint32_t>(position), to,
                                  static_cast<uint32_t>(size))) {
        member.ioFailed = true;
        return 0;
    }
    return 1;
}

// An old file that a member is coded against, read through views of a window at a time:
// the view in hand serves every read inside it, and one that reaches outside it has it
// released and the next taken, at a multiple of the window.
struct BaseReader {
    const ExtractionHooks* hooks;
    uint32_t index;
    uint32_t size;
    uint32_t window;
    const uint8_t* view;  // of [viewStart, viewStart + viewSize), or null
    uint32_t viewStart;
    uint32_t viewSize;
};

void releaseBaseWindow(BaseReader& base)
{
    if (base.view != nullptr) {
        base.hooks->releaseBaseView(base.hooks->context, base.index, base.view);
        base.view = nullptr;
    }
}

// Copies the old file's bytes [position, position + size) to `to`: 1, or 0 when they lie
// past its end or a view cannot be had.
int readBase(BaseReader& base, uint64_t position, uint8_t* to, size_t size)
{
    if (position > base.size || size > base.size - position) {
        return 0;
    }
    while (size > 0) {
        const uint32_t at = static_cast<uint32_t>(position);
        if (base.view == nullptr || at < base.viewStart || at - base.viewStart >= base.viewSize) {
            releaseBaseWindow(base);
            const uint32_t start = at - at % base.window;
            const uint32_t length = base.size - start < base.window ? base.size - start : base.window;
            base.view = base.hooks->viewBase(base.hooks->context, base.index, start, length);
            if (base.view == nullptr) {
                return 0;
            }
            base.viewStart = start;
            base.viewSize = length;
        }
        const uint32_t offset = at - base.viewStart;
        const size_t piece = size < base.viewSize - offset ? size : base.viewSize - offset;
        memcpy(to, base.view + offset, piece);
        to += piece;
        position += piece;
        size -= piece;
    }
    return 1;
}

int readOldFile(void* context, uint64_t position, uint8_t* to, size_t size)
{
    return readBase(*static_cast<BaseReader*>(context), position, to, size);
}

// The old file's CRC-32, a window at a time; 0 in *read when a view cannot be had.
uint32_t baseCrcOf(BaseReader& base, int* read)
{
    uint32_t crc = 0;
    *read = 1;
    for (uint32_t at = 0; at < base.size;) {
        const uint32_t length = base.size - at < base.window ? base.size - at : base.window;
        const uint8_t* view = base.hooks->viewBase(base.hooks->context, base.index, at, length);
        if (view == nullptr) {
            *read = 0;
            return 0;
        }
        crc = crc32Update(crc, view, length);
        base.hooks->releaseBaseView(base.hooks->context, base.index, view);
        at += length;
    }
    return crc;
}

// Whether member `index` may be written at all: its name stays inside the game folder,
// the platform accepts it, and it reaches no earlier member's file.
bool nameSound(uint32_t index, const MemberSlot slots[ArchiveMemberCount], const ExtractionHooks& hooks)
{
    const MemberSlot& slot = slots[index];
    const size_t nameLength = nameLengthOf(slot.name);
    if (checkMemberName(slot.name, nameLength) != MemberNameOk ||
        (hooks.acceptName != nullptr && !hooks.acceptName(hooks.context, slot.name))) {
        return false;
    }
    // Two members that reach one file would have the second overwrite the first.
    for (uint32_t k = 0; k < index; ++k) {
        if (memberClash(slots[k].name, nameLengthOf(slots[k].name), slot.name, nameLength) != MemberClashNone) {
            return false;
        }
    }
    return true;
}

// Decodes one member into its file and has it set aside when sound. Its stream is viewed
// a window at a time, each window from where the decoder stopped in the one before, so
// that what must be mapped at once is one window however big the member. With checksums,
// its stored bytes, those after the stream's end marker too, are added to *regionCrc,
// each once, so that the region's checksum covers every member the run goes on past.
MemberOutcome stageOne(uint32_t index, const MemberSlot slots[ArchiveMemberCount], uint32_t start,
                       const uint32_t* crc, uint32_t coding, BaseReader* base, uint32_t* regionCrc,
                       Progress& progress, const ExtractionHooks& hooks)
{
    const MemberSlot& slot = slots[index];
    // The name is checked before anything else so that a hostile archive cannot even
    // make us map or create a file for it.
    if (!nameSound(index, slots, hooks)) {
        return MemberUnsound;
    }
    // Every stream yields at least its first byte, so a member of size 0 can never
    // decode to its declared length, and an empty stream decodes to nothing. A stored
    // member is its own content; a delta member has its old file held.
    if (slot.unpackedSize == 0 || slot.packedSize == 0 || coding > CodingLast ||
        (coding == CodingStored && slot.packedSize != slot.unpackedSize) || (codingIsDelta(coding) && base == nullptr)) {
        return MemberUnsound;
    }
    if (hooks.beginMember(hooks.context, index, slot.name, slot.unpackedSize) != MemberStarted) {
        return MemberFailed;
    }

    MemberRun member = {&hooks, index, start, slot.packedSize, &progress, crc != nullptr ? regionCrc : nullptr,
                        0, false};
    const size_t window = memberDecodeWindow(hooks.streamWindow);
    const MemberCodingRecord record = {coding, base != nullptr ? base->size : 0u, 0};
    const MemberSource source = {&member, viewStream, releaseStream};
    const MemberOutput output = {&member, writeContent, readBack};
    const MemberOldFile old = {base, readOldFile, base != nullptr ? base->size : 0u};
    const MemberMemory memory = {hooks.streamWindow, hooks.buffer, hooks.bufferSize, hooks.bufferKeep};
    const MemberDecodeResult decoded = decodeMember(record, slot.packedSize, slot.unpackedSize, crc, source,
                                                    base != nullptr ? &old : nullptr, output, memory);
    if (base != nullptr) {
        releaseBaseWindow(*base);
    }
    // A stream followed by bytes past its end marker is sound here: the region's checksum
    // covers them. A patch too big for this build or this buffer is not damaged: there is
    // no room for it.
    const bool noRoom = decoded.status == MemberDecodeViewFailed || decoded.status == MemberDecodeNoRoom ||
                        decoded.status == MemberDecodeTooLarge;
    const bool sound = decoded.status == MemberDecodeOk || decoded.status == MemberDecodeWrongEnd;
    if (noRoom) {
        hooks.stageMember(hooks.context, index, 0);
        return MemberNoRoom;
    }
    // The bytes after the stream's end marker are the region's too. A stream that did not
    // decode, or could not be written, ends the run, and the rest of it is of no use to
    // the region's checksum.
    while (crc != nullptr && sound && !member.ioFailed && member.summed < slot.packedSize) {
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
    if (!sound) {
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
int commitAll(const bool installed[ArchiveMemberCount], const ExtractionHooks& hooks)
{
    uint32_t held = 0;
    while (held < ArchiveMemberCount && (installed[held] || hooks.holdTarget(hooks.context, held))) {
        ++held;
    }
    uint32_t placed = 0;
    if (held == ArchiveMemberCount) {
        while (placed < ArchiveMemberCount && (installed[placed] || hooks.placeMember(hooks.context, placed))) {
            ++placed;
        }
    }
    if (placed == ArchiveMemberCount) {
        // Only now may the old files go, this run's and an earlier one's.
        for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
            if (!installed[k]) {
                hooks.finishMember(hooks.context, k, 1);
            }
        }
        for (uint32_t k = 0; hooks.dropEarlierBackups != nullptr && k < ArchiveMemberCount; ++k) {
            hooks.dropEarlierBackups(hooks.context, k);
        }
        return 1;
    }
    for (uint32_t k = placed; k > 0; --k) {
        if (!installed[k - 1]) {
            hooks.restoreTarget(hooks.context, k - 1);
        }
    }
    for (uint32_t k = placed; k < ArchiveMemberCount; ++k) {
        if (!installed[k]) {
            hooks.finishMember(hooks.context, k, 0);
        }
    }
    return 0;
}

// The old files the members are coded against, each held from before the first member
// is decoded until all three are set aside.
struct Bases {
    BaseReader readers[ArchiveMemberCount];
    bool held[ArchiveMemberCount];
};

void releaseBases(Bases& bases, const ExtractionHooks& hooks)
{
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        if (bases.held[k]) {
            releaseBaseWindow(bases.readers[k]);
            hooks.releaseBase(hooks.context, k);
            bases.held[k] = false;
        }
    }
}

// Holds and checks every old file a member is coded against: it must be there, as a
// regular file, with the size and then the CRC-32 the checksums record. Returns 1 when
// all are, else 0 with none held.
int holdBases(const IntegrityBlock& checksums, const MemberSlot slots[ArchiveMemberCount], const ResumePlan& plan,
              Bases& bases, const ExtractionHooks& hooks)
{
    const uint32_t window = static_cast<uint32_t>(memberDecodeWindow(hooks.streamWindow));
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        bases.held[k] = false;
        bases.readers[k] = BaseReader{&hooks, k, 0, window, nullptr, 0, 0};
    }
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        const MemberCodingRecord& record = checksums.codings[k];
        if (!codingIsDelta(record.coding) || plan.installed[k]) {
            continue;
        }
        // The name is checked first, as for any member: a hostile archive cannot have a
        // file outside the game folder even opened.
        if (!nameSound(k, slots, hooks) || hooks.holdBase == nullptr ||
            !hooks.holdBase(hooks.context, k, plan.baseName[k], record.baseSize)) {
            releaseBases(bases, hooks);
            return 0;
        }
        bases.held[k] = true;
        bases.readers[k].size = record.baseSize;
        int read = 0;
        const uint32_t crc = baseCrcOf(bases.readers[k], &read);
        if (!read || crc != record.baseCrc) {
            releaseBases(bases, hooks);
            return 0;
        }
    }
    return 1;
}

// What a run holds while it goes: the directory's view, the old files, the members set
// aside. abandonRun lets go of all of it, on every way out that fails.
struct Run {
    const ExtractionHooks* hooks;
    const uint8_t* tail;       // the directory, from its magic on, in view; or null
    uint32_t tailStart;
    ArchiveStatus rejected;    // the directory's fault, told once the rest is let go; or ArchiveOk
    Bases bases;
    MemberOutcome outcomes[ArchiveMemberCount];
    uint32_t decided;          // how many members have an outcome the run went on past
};

int abandonRun(Run& run)
{
    const ExtractionHooks& hooks = *run.hooks;
    releaseBases(run.bases, hooks);
    dropStaged(run.outcomes, run.decided, hooks);
    if (run.tail != nullptr) {
        hooks.releaseRegion(hooks.context, run.tail);
        run.tail = nullptr;
    }
    if (run.rejected != ArchiveOk) {
        hooks.rejectDirectory(hooks.context, run.rejected);
    }
    return 0;
}

// Reads and checks the directory into `slots`, and leaves it in view (run.tail): 1, or
// 0 with run.rejected set when it is unusable. *packedTotal receives the three members'
// packed bytes.
int readDirectory(Run& run, uint32_t archiveLength, MemberSlot slots[ArchiveMemberCount], uint32_t* packedTotal)
{
    const ExtractionHooks& hooks = *run.hooks;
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
        run.rejected = status;
        return 0;
    }
    // From the directory's magic on (directoryStart >= DirectoryMagicSize once located):
    // the stretch that the region's checksum covers after the member data.
    run.tailStart = directoryStart - DirectoryMagicSize;
    run.tail = hooks.viewRegion(hooks.context, run.tailStart, archiveLength - run.tailStart);
    if (run.tail == nullptr) {
        return 0;
    }
    status = readArchiveDirectoryAt(run.tail + DirectoryMagicSize, directoryStart, archiveLength, slots,
                                    nullptr);

    // The directory reader has matched the packed sizes against the member data; they
    // are summed again here because every stream is viewed through them, and a sum past
    // the region would mean reading out of bounds.
    uint64_t sum = 0;
    for (uint32_t k = 0; status == ArchiveOk && k < ArchiveMemberCount; ++k) {
        sum += slots[k].packedSize;
    }
    if (status == ArchiveOk && sum > run.tailStart) {
        status = ArchivePackedSizeMismatch;
    }
    if (status != ArchiveOk) {
        run.rejected = status;
        return 0;
    }
    *packedTotal = static_cast<uint32_t>(sum);
    return 1;
}

// With checksums, what an earlier run of this patch left is found first: members it
// installed, old files it moved aside, and its temporary files, which go. A name is
// checked before anything at all of it is looked at; a member of an unsound name, and
// those after it, are left to fail as they come, and then nothing is removed. Then every
// old file a delta member is coded against is held and checked. Returns 1 when the run
// may go on; without checksums it always may, with no member installed and no old file.
int prepareRun(Run& run, const IntegrityBlock* checksums, const MemberSlot slots[ArchiveMemberCount],
               ResumePlan* plan)
{
    const ExtractionHooks& hooks = *run.hooks;
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        plan->installed[k] = false;
    }
    if (checksums == nullptr) {
        return 1;
    }
    uint32_t sound = 0;
    while (sound < ArchiveMemberCount && nameSound(sound, slots, hooks)) {
        ++sound;
    }
    if (!planResume(*checksums, slots, sound, hooks, plan)) {
        return 0;
    }
    // A member coded against an old file that is missing or not the one it was made
    // against cannot be installed: no member is decoded and nothing changes.
    if (!holdBases(*checksums, slots, *plan, run.bases, hooks)) {
        return 0;
    }
    // Every old file is there: the run goes on, and the earlier run's temporary files go
    // before this one writes its own.
    for (uint32_t k = 0; sound == ArchiveMemberCount && hooks.removeLeftovers != nullptr && k < ArchiveMemberCount;
         ++k) {
        hooks.removeLeftovers(hooks.context, k, slots[k].unpackedSize, checksums->memberCrc[k]);
    }
    return 1;
}

// Decodes each member not yet installed into its file and has it set aside, reporting
// the bar after each, and adds the members' stored bytes to *regionCrc. Returns 0 as
// soon as the run cannot go on, run.decided then counting the members before the one
// that ended it.
int stageMembers(Run& run, const IntegrityBlock* checksums, const MemberSlot slots[ArchiveMemberCount],
                 const ResumePlan& plan, Progress& progress, uint32_t* regionCrc)
{
    const ExtractionHooks& hooks = *run.hooks;
    uint32_t done = 0;
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        if (plan.installed[k]) {
            // Nothing of it to decode; its stored bytes count for the region's checksum all the same.
            run.outcomes[k] = sumUndecodedStream(done, slots[k].packedSize, regionCrc, hooks) ? MemberInPlace
                                                                                                : MemberNoRoom;
        } else {
            run.outcomes[k] = stageOne(k, slots, done, checksums != nullptr ? &checksums->memberCrc[k] : nullptr,
                                       checksums != nullptr ? checksums->codings[k].coding : CodingPacked,
                                       run.bases.held[k] ? &run.bases.readers[k] : nullptr, regionCrc, progress,
                                       hooks);
        }
        // Without memory for one member the patch cannot be installed as a whole, and
        // with checksums it is all or nothing: a damaged member means a damaged download,
        // and a member that cannot be written means that the others may not be either.
        // Either way no game file may change, and the rest need not be decoded.
        if (run.outcomes[k] == MemberNoRoom ||
            (checksums != nullptr && run.outcomes[k] != MemberStaged && run.outcomes[k] != MemberInPlace)) {
            return 0;
        }
        run.decided = k + 1;
        done += slots[k].packedSize;
        progress.shown = progressPercent(done, progress.total);
        hooks.reportPercent(hooks.context, progress.shown);
    }
    return 1;
}

// Once every member is handled: with checksums, the region's checksum is completed from
// the directory and checked, and the members go in place as one; without, each goes in
// place on its own. The directory and the old files are let go first.
int finishRun(Run& run, uint32_t archiveLength, const IntegrityBlock* checksums, const ResumePlan& plan,
              uint32_t regionCrc)
{
    const ExtractionHooks& hooks = *run.hooks;
    // The old files have served: the commit holds them anew, as the targets they are.
    releaseBases(run.bases, hooks);
    if (checksums != nullptr) {
        regionCrc = crc32Update(regionCrc, run.tail, archiveLength - run.tailStart);
    }
    hooks.releaseRegion(hooks.context, run.tail);
    run.tail = nullptr;
    if (checksums != nullptr) {
        if (regionCrc != checksums->archiveCrc) {
            return abandonRun(run);
        }
        return commitAll(plan.installed, hooks);
    }

    int result = 1;
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        if (run.outcomes[k] != MemberStaged || !hooks.finishMember(hooks.context, k, 1)) {
            result = 0;
        }
    }
    return result;
}

}  // namespace

int extractArchive(uint32_t archiveLength, const IntegrityBlock* checksums,
                   MemberSlot slots[ArchiveMemberCount], const ExtractionHooks& hooks)
{
    Run run;
    run.hooks = &hooks;
    run.tail = nullptr;
    run.tailStart = 0;
    run.rejected = ArchiveOk;
    run.decided = 0;
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        run.bases.held[k] = false;
        run.outcomes[k] = MemberFailed;
    }

    uint32_t packedTotal = 0;
    if (!readDirectory(run, archiveLength, slots, &packedTotal) || hooks.buffer == nullptr) {
        return abandonRun(run);
    }
    Progress progress = {packedTotal, 0};
    ResumePlan plan;
    if (!prepareRun(run, checksums, slots, &plan)) {
        return abandonRun(run);
    }
    uint32_t regionCrc = 0;
    if (!stageMembers(run, checksums, slots, plan, progress, &regionCrc)) {
        return abandonRun(run);
    }
    return finishRun(run, archiveLength, checksums, plan, regionCrc);
}
