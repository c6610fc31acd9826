// What the tool says about a member name the patch refuses: the rule it breaks (as
// findMemberNameFault finds it), the part of the name at fault, and what to do.
#pragma once

#include <string>

#include "member_rules.h"

// The message for a refused stored name (code page 1251 bytes, '\' between folders):
// which rule, the part shown in UTF-8, and the fix. For a sound name, "ok".
std::string memberNameFaultText(const std::string& stored);
