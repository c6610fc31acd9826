#include "resume.h"

#include "unpack_windowed.h"

void backupNameOf(const char* name, uint32_t attempt, char backup[BackupNameCapacity])
{
    static const char suffix[] = ".before-patch";
    size_t length = 0;
    while (length < MemberNameCapacity && name[length] != '\0') {
        backup[length] = name[length];
        ++length;
    }
    if (length == MemberNameCapacity) {
        backup[0] = '\0';
        return;
    }
    for (size_t i = 0; suffix[i] != '\0'; ++i) {
        backup[length++] = suffix[i];
    }
    if (attempt > 0) {
        backup[length++] = '-';
        backup[length++] = static_cast<char>('0' + (attempt + 1) % 10);
    }
    backup[length] = '\0';
}

namespace {

void copyName(const char* from, char to[BackupNameCapacity])
{
    size_t i = 0;
    while (i + 1 < BackupNameCapacity && from[i] != '\0') {
        to[i] = from[i];
        ++i;
    }
    to[i] = '\0';
}

}  // namespace

int planResume(const IntegrityBlock& checksums, const MemberSlot slots[ArchiveMemberCount], uint32_t count,
               const ExtractionHooks& hooks, ResumePlan* plan)
{
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        plan->installed[k] = false;
        plan->baseName[k][0] = '\0';
    }
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        const MemberSlot& slot = slots[k];
        const MemberCodingRecord& record = checksums.codings[k];
        const bool delta = codingIsDelta(record.coding);
        if (hooks.lookAtFile == nullptr || k >= count) {
            if (delta) {
                copyName(slot.name, plan->baseName[k]);
            }
            continue;
        }
        const int target = hooks.lookAtFile(hooks.context, k, slot.name, slot.unpackedSize, checksums.memberCrc[k]);
        if (target == FileMatches && slot.unpackedSize > 0) {
            plan->installed[k] = true;
            continue;
        }
        if (!delta) {
            continue;
        }
        if (target != FileAbsent) {
            // The old file where it belongs, or something else the old file's check refuses.
            copyName(slot.name, plan->baseName[k]);
            continue;
        }
        // Moved aside by a run that was cut off before the new file took its name.
        for (uint32_t attempt = 0; attempt < BackupNameCount && plan->baseName[k][0] == '\0'; ++attempt) {
            char backup[BackupNameCapacity];
            backupNameOf(slot.name, attempt, backup);
            if (backup[0] != '\0' &&
                hooks.lookAtFile(hooks.context, k, backup, record.baseSize, record.baseCrc) == FileMatches) {
                copyName(backup, plan->baseName[k]);
            }
        }
        if (plan->baseName[k][0] == '\0') {
            return 0;
        }
    }
    return 1;
}

int sumUndecodedStream(uint32_t start, uint32_t packedSize, uint32_t* regionCrc, const ExtractionHooks& hooks)
{
    const uint32_t window =
        static_cast<uint32_t>(hooks.streamWindow > UnpackWindowMin ? hooks.streamWindow : UnpackWindowMin);
    for (uint32_t at = 0; at < packedSize;) {
        const uint32_t size = packedSize - at < window ? packedSize - at : window;
        const uint8_t* view = hooks.viewRegion(hooks.context, start + at, size);
        if (view == nullptr) {
            return 0;
        }
        *regionCrc = crc32Update(*regionCrc, view, size);
        hooks.releaseRegion(hooks.context, view);
        at += size;
    }
    return 1;
}
