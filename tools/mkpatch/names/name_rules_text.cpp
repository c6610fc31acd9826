#include "names/name_rules_text.h"

#include <stdio.h>

#include "names/cp1251.h"

namespace {

std::string byteText(unsigned char c)
{
    char text[8];
    snprintf(text, sizeof text, "0x%02X", c);
    return text;
}

}  // namespace

std::string memberNameFaultText(const std::string& stored)
{
    const MemberNameFault fault = findMemberNameFault(stored.data(), stored.size());
    const std::string part = cp1251ToUtf8Lossy(stored.substr(fault.partStart, fault.partLength));
    switch (fault.rule) {
    case MemberRuleNone:
        break;
    case MemberRuleEmpty:
        return "the name is empty: give the path the file has in the game folder, such as "
               "data/units.cfg";
    case MemberRuleTooLong:
        return "the name is " + std::to_string(stored.size()) + " bytes in code page 1251, and a "
               "name holds at most " + std::to_string(MaxMemberNameLength) + " bytes: shorten it";
    case MemberRuleAbsolute:
        return "the name begins with a separator, and a name is relative to the game folder: "
               "drop the leading '/' or '\\'";
    case MemberRuleColon:
        return "the name holds a colon (a drive, or a stream of a file), and a name is relative "
               "to the game folder: give the path relative to the game folder";
    case MemberRuleBadCharacter: {
        const unsigned char c = static_cast<unsigned char>(stored[fault.partStart]);
        const std::string which = (c < 0x20 || c == 0x7F) ? "the control character " + byteText(c)
                                                          : "'" + part + "'";
        return "the name holds " + which + " (at byte " + std::to_string(fault.partStart) +
               "), and Windows forbids control characters and < > \" | ? * in names: rename the file";
    }
    case MemberRuleEmptyPart:
        return "the name has an empty part (two separators in a row, or one at the end): "
               "name the file inside the game folder, such as data/units.cfg";
    case MemberRuleDotsOnlyPart:
        return "the name has a part of dots only ('" + part + "'), which would name the folder it "
               "is in or the one above: name the file inside the game folder without '.' and '..'";
    case MemberRuleTrailingDotOrBlank:
        return "the name has a part that ends in a dot or a blank ('" + part +
               "'), which Windows drops from names: drop the trailing dot or blank";
    case MemberRuleDeviceName:
    case MemberRuleNumberedDevice: {
        std::string text = "the name has a part that Windows opens as a device ('" + part + "'";
        const unsigned char last = fault.partLength > 3 ? static_cast<unsigned char>(stored[fault.partStart + 3]) : 0;
        if (fault.rule == MemberRuleNumberedDevice && last >= 0x80) {
            text += ", whose byte " + byteText(last) +
                    " reads as a superscript digit in the code page of many a player's machine";
        }
        return text + "; the devices are " MEMBER_DEVICE_NAMES_TEXT "): rename the file";
    }
    }
    return memberNameStatusText(fault.status);
}
