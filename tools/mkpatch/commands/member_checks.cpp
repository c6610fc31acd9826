#include "commands/member_checks.h"

#include <string.h>

#include "member_rules.h"
#include "names/member_paths.h"

bool checkMemberClashes(const ContainerView& view, std::string* error)
{
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        for (size_t j = 0; j < k; ++j) {
            const MemberClash clash =
                memberClash(view.slots[j].name, strlen(view.slots[j].name), view.slots[k].name,
                            strlen(view.slots[k].name));
            if (clash != MemberClashNone) {
                *error = memberLabel(view, k) + ": cannot be extracted: " +
                         memberClashText(clash) + " " + memberLabel(view, j);
                return false;
            }
        }
    }
    return true;
}

bool memberHostPaths(const ContainerView& view, std::string paths[ArchiveMemberCount],
                     std::string* error)
{
#ifdef _WIN32
    const size_t componentLimit = 0;
#else
    const size_t componentLimit = HostComponentLimit;
#endif
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const HostPathResult r = memberHostPath(view.slots[k].name, componentLimit, &paths[k]);
        if (r.status != HostPathOk) {
            *error = memberLabel(view, k) + ": cannot be extracted on this system: " +
                     hostPathText(r);
            return false;
        }
    }
    return true;
}
