#include "member_rules.h"

#include <type_traits>

#include "code_page_1251.h"

namespace {

// ---------------------------------------------------------------------------------------
// Device names, for a name's bytes and for its UTF-16 form alike.

template <typename Unit>
Unit asciiUpper(Unit c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<Unit>(c - 'a' + 'A') : c;
}

// Whether stem[0..length) equals word (upper case ASCII), ignoring ASCII case.
template <typename Unit>
bool sameWord(const Unit* stem, size_t length, const char* word)
{
    size_t i = 0;
    for (; i < length; ++i) {
        if (word[i] == '\0' || asciiUpper(stem[i]) != static_cast<Unit>(word[i])) return false;
    }
    return word[i] == '\0';
}

// Windows opens these names as devices in every folder, whatever follows the first dot
// and with trailing blanks ignored. COM and LPT take a digit, or a superscript one, two
// or three: U+00B9, U+00B2, U+00B3, which are also the bytes of those characters in the
// code page of many a player's machine.
// Which device a component names, if any: the fixed names, or COM and LPT with a digit
// or a superscript one, two or three.
enum DeviceKind { NotDevice, FixedDevice, NumberedDevice };

template <typename Unit>
DeviceKind deviceKind(const Unit* component, size_t length)
{
    size_t stem = 0;
    while (stem < length && component[stem] != '.') ++stem;
    while (stem > 0 && component[stem - 1] == ' ') --stem;
    static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* word : fixed) {
        if (sameWord(component, stem, word)) return FixedDevice;
    }
    if (stem == 4 && (sameWord(component, 3, "COM") || sameWord(component, 3, "LPT"))) {
        const uint32_t last = static_cast<typename std::make_unsigned<Unit>::type>(component[3]);
        if ((last >= '0' && last <= '9') || last == 0xB2 || last == 0xB3 || last == 0xB9) return NumberedDevice;
    }
    return NotDevice;
}

template <typename Unit>
bool isDeviceName(const Unit* component, size_t length)
{
    return deviceKind(component, length) != NotDevice;
}

MemberNameRule componentRule(const char* component, size_t length)
{
    if (length == 0) return MemberRuleEmptyPart;
    // Windows drops trailing dots and blanks, so "a." is "a" and ". ." is ".": a name
    // ending in one would not be the name stored, and one of dots only climbs out.
    const char last = component[length - 1];
    if (last == '.' || last == ' ') {
        for (size_t i = 0; i < length; ++i) {
            if (component[i] != '.' && component[i] != ' ') return MemberRuleTrailingDotOrBlank;
        }
        return MemberRuleDotsOnlyPart;
    }
    switch (deviceKind(component, length)) {
    case FixedDevice: return MemberRuleDeviceName;
    case NumberedDevice: return MemberRuleNumberedDevice;
    case NotDevice: break;
    }
    return MemberRuleNone;
}

MemberNameStatus ruleStatus(MemberNameRule rule)
{
    switch (rule) {
    case MemberRuleNone: return MemberNameOk;
    case MemberRuleEmpty: return MemberNameEmpty;
    case MemberRuleTooLong: return MemberNameTooLong;
    case MemberRuleAbsolute: return MemberNameAbsolute;
    case MemberRuleColon: return MemberNameDrive;
    case MemberRuleBadCharacter: return MemberNameBadCharacter;
    case MemberRuleEmptyPart:
    case MemberRuleDotsOnlyPart:
    case MemberRuleTrailingDotOrBlank: return MemberNameBadComponent;
    case MemberRuleDeviceName:
    case MemberRuleNumberedDevice: return MemberNameDevice;
    }
    return MemberNameOk;
}

MemberNameFault fault(MemberNameRule rule, size_t start, size_t length)
{
    return MemberNameFault{ruleStatus(rule), rule, start, length};
}

// ---------------------------------------------------------------------------------------
// Short (8.3) names.

// A component: name[start..start + length).
struct Component {
    const char* text;
    size_t length;
};

// Splits a name into at most MemberNameCapacity components; returns their count.
size_t splitComponents(const char* name, size_t length, Component* parts)
{
    size_t count = 0;
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || isMemberSeparator(name[i])) {
            if (count < MemberNameCapacity) parts[count++] = {name + start, i - start};
            start = i + 1;
        }
    }
    return count;
}

bool sameComponent(const Component& a, const Component& b)
{
    if (a.length != b.length) return false;
    for (size_t i = 0; i < a.length; ++i) {
        if (foldMemberChar(a.text[i]) != foldMemberChar(b.text[i])) return false;
    }
    return true;
}

// Characters a short name cannot hold: the file system puts '_' in their place.
bool notInShortNames(char c)
{
    return c == '+' || c == ',' || c == ';' || c == '=' || c == '[' || c == ']';
}

// Whether a component is of the 8.3 form: 1 to 8 characters, then optionally a dot and
// 1 to 3 more, no blank, no second dot, nothing a short name cannot hold. Such a name is
// its own short name: the file system gives it no other. `tilde` receives the position
// of the first '~' in the part before the dot, or the component's length.
bool isShortForm(const Component& c, size_t* tilde)
{
    size_t dot = c.length;
    *tilde = c.length;
    for (size_t i = 0; i < c.length; ++i) {
        const char ch = c.text[i];
        if (ch == ' ' || notInShortNames(ch)) return false;
        if (ch == '.') {
            if (dot != c.length) return false;
            dot = i;
        } else if (ch == '~' && dot == c.length && *tilde == c.length) {
            *tilde = i;
        }
    }
    if (dot == 0 || dot > 8) return false;
    return dot == c.length || (c.length - dot - 1 >= 1 && c.length - dot - 1 <= 3);
}

// A long component as a short name spells it: folded, blanks and dots dropped ('_' for
// what a short name cannot hold). The part before its last dot goes to `base`, the first
// three characters after it to `extension`; leading dots are dropped first.
struct ShortSpelling {
    char base[MemberNameCapacity];
    size_t baseLength;
    char extension[3];
    size_t extensionLength;
};

void spellShort(const Component& c, ShortSpelling* spelling)
{
    size_t first = 0;
    while (first < c.length && c.text[first] == '.') ++first;
    size_t lastDot = c.length;
    for (size_t i = first; i < c.length; ++i) {
        if (c.text[i] == '.') lastDot = i;
    }
    spelling->baseLength = 0;
    spelling->extensionLength = 0;
    for (size_t i = first; i < c.length; ++i) {
        const char ch = c.text[i];
        if (ch == ' ' || (ch == '.' && i != lastDot)) continue;
        if (i == lastDot) continue;
        const char spelled = notInShortNames(ch) ? '_' : foldMemberChar(ch);
        if (i < lastDot) {
            spelling->base[spelling->baseLength++] = spelled;
        } else if (spelling->extensionLength < 3) {
            spelling->extension[spelling->extensionLength++] = spelled;
        }
    }
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Whether a short form's character can stand for a long name's: the same once folded, or
// a '_' the file system put for a character a short name cannot hold.
bool spells(char shortChar, char longChar)
{
    return shortChar == '_' || foldMemberChar(shortChar) == longChar;
}

// Whether `alias` (of the 8.3 form, '~' at `tilde`) could be the short name that the file
// system gives the long component `full`. The part before '~' is the start of the long
// name's base ("LONGFI~1", "LONG~LMQ"), or its first two characters and then hex digits
// ("LO1A2B~1"); the extension is the long one's first three characters.
bool couldBeShortNameOf(const Component& alias, size_t tilde, const Component& full)
{
    size_t ignored;
    if (isShortForm(full, &ignored)) return false;
    ShortSpelling spelling;
    spellShort(full, &spelling);

    size_t dot = alias.length;
    for (size_t i = 0; i < alias.length; ++i) {
        if (alias.text[i] == '.') dot = i;
    }
    const size_t extensionLength = dot == alias.length ? 0 : alias.length - dot - 1;
    if (extensionLength != spelling.extensionLength) return false;
    for (size_t i = 0; i < extensionLength; ++i) {
        if (!spells(alias.text[dot + 1 + i], spelling.extension[i])) return false;
    }

    size_t matched = 0;
    while (matched < tilde && matched < spelling.baseLength &&
           spells(alias.text[matched], spelling.base[matched])) {
        ++matched;
    }
    if (matched == tilde) return true;
    if (matched < 2 && matched < spelling.baseLength) return false;
    for (size_t i = matched; i < tilde; ++i) {
        if (!isHexDigit(foldMemberChar(alias.text[i]))) return false;
    }
    return true;
}

// Whether one of two components could be the other's short name.
bool eitherIsShortNameOf(const Component& a, const Component& b)
{
    size_t tilde;
    if (isShortForm(a, &tilde) && tilde > 0 && tilde < a.length &&
        couldBeShortNameOf(a, tilde, b)) {
        return true;
    }
    return isShortForm(b, &tilde) && tilde > 0 && tilde < b.length && couldBeShortNameOf(b, tilde, a);
}

}  // namespace

MemberNameFault findMemberNameFault(const char* name, size_t length)
{
    if (length == 0) return fault(MemberRuleEmpty, 0, 0);
    if (length > MaxMemberNameLength) return fault(MemberRuleTooLong, 0, length);
    if (isMemberSeparator(name[0])) return fault(MemberRuleAbsolute, 0, 1);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == ':') return fault(MemberRuleColon, i, 1);
        if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || c == '|' ||
            c == '?' || c == '*') {
            return fault(MemberRuleBadCharacter, i, 1);
        }
    }
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || isMemberSeparator(name[i])) {
            const MemberNameRule rule = componentRule(name + start, i - start);
            if (rule != MemberRuleNone) return fault(rule, start, i - start);
            start = i + 1;
        }
    }
    return fault(MemberRuleNone, 0, 0);
}

MemberNameStatus checkMemberName(const char* name, size_t length)
{
    return findMemberNameFault(name, length).status;
}

bool hasDeviceComponent(const uint16_t* name, size_t length)
{
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || isMemberSeparator(name[i])) {
            if (isDeviceName(name + start, i - start)) return true;
            start = i + 1;
        }
    }
    return false;
}

const char* memberNameStatusText(MemberNameStatus status)
{
    switch (status) {
    case MemberNameOk:
        return "ok";
    case MemberNameEmpty:
        return "the name is empty";
    case MemberNameTooLong:
        return "the name is longer than " MEMBER_RULES_TEXT(MAX_MEMBER_NAME_LENGTH) " bytes";
    case MemberNameAbsolute:
        return "the name is absolute (begins with a separator)";
    case MemberNameDrive:
        return "the name holds a colon (a drive or a stream)";
    case MemberNameBadComponent:
        return "the name has an empty, '.' or '..' component, or one ending in a dot or blank";
    case MemberNameBadCharacter:
        return "the name holds a control character or one of < > \" | ? *";
    case MemberNameDevice:
        return "the name has a component that Windows opens as a device (" MEMBER_DEVICE_NAMES_TEXT ")";
    }
    return "unknown name status";
}

char foldMemberChar(char c)
{
    if (isMemberSeparator(c)) return '\\';
    return static_cast<char>(cp1251UpperByte(static_cast<uint8_t>(c)));
}

MemberClash memberClash(const char* a, size_t aLength, const char* b, size_t bLength)
{
    Component partsA[MemberNameCapacity];
    Component partsB[MemberNameCapacity];
    const size_t countA = splitComponents(a, aLength, partsA);
    const size_t countB = splitComponents(b, bLength, partsB);
    const size_t common = countA < countB ? countA : countB;
    bool throughShortName = false;
    for (size_t i = 0; i < common; ++i) {
        if (sameComponent(partsA[i], partsB[i])) continue;
        if (!eitherIsShortNameOf(partsA[i], partsB[i])) return MemberClashNone;
        throughShortName = true;
    }
    if (throughShortName) return MemberClashShortName;
    return countA == countB ? MemberClashSameFile : MemberClashFileAndFolder;
}

const char* memberClashText(MemberClash clash)
{
    switch (clash) {
    case MemberClashNone:
        return "no clash";
    case MemberClashSameFile:
        return "the same file as";
    case MemberClashFileAndFolder:
        return "a file and a folder of the same name with";
    case MemberClashShortName:
        return "maybe the same file or folder, through a short 8.3 name with '~' that Windows "
               "may give a long name, as";
    }
    return "unknown clash";
}
