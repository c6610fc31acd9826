// What both systems' forms of placing a file share.
#include "io/placement.h"

#include "io/file_system.h"

namespace fileio {

std::string freshName(const std::string& prefix, const char* kind)
{
    static unsigned counter = 0;
    return prefix + ".mkpatch-" + std::to_string(currentProcessId()) + "-" + std::to_string(counter++) + "." +
           kind;
}

}  // namespace fileio
