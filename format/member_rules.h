// The rules a member's stored name and stream follow, each stated once: the patch's
// readers (the setup library), its writers (the packing tool) and its checks (verify)
// all ask these.
//
// A stored name is 1 to MaxMemberNameLength bytes of code page 1251, no zero among them, opened relative
// to the game folder. Both '\' and '/' separate its components, as they do for Windows.
//
// Portable: compiled into the setup library and the host tools.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The longest stored name: its length is one byte in the directory, and the setup
// library forms paths of it in buffers of MemberNameCapacity. (A macro as well, so that
// messages can spell it.)
#define MAX_MEMBER_NAME_LENGTH 219
const uint32_t MaxMemberNameLength = MAX_MEMBER_NAME_LENGTH;
// Name bytes plus a terminating zero: what a reader holds a stored name in.
const uint32_t MemberNameCapacity = MaxMemberNameLength + 1;

// A number macro as a string literal, for messages.
#define MEMBER_RULES_TEXT(number) MEMBER_RULES_TEXT_(number)
#define MEMBER_RULES_TEXT_(number) #number

// Every packed stream (each member's and the setup library's) holds at least one byte:
// the decoder has no form for an empty one, so a size of 0 in the container is damage and
// an empty input cannot be packed.
const uint32_t MinStreamSize = 1;
#define EMPTY_STREAM_REASON "a packed stream holds at least one byte"

// Whether a unit of a name (a 1251 byte, or a UTF-16 unit once the system has read it)
// separates two components.
template <typename Unit>
inline bool isMemberSeparator(Unit unit)
{
    return unit == static_cast<Unit>('\\') || unit == static_cast<Unit>('/');
}

enum MemberNameStatus : int {
    MemberNameOk = 0,
    MemberNameEmpty,
    MemberNameTooLong,        // more than MaxMemberNameLength bytes
    MemberNameAbsolute,       // begins with a backslash or slash
    MemberNameDrive,          // holds a colon (a drive, or an NTFS stream)
    MemberNameBadComponent,   // an empty component, or one of dots and blanks only or
                              // ending in a dot or blank (Windows trims those: ".. " is "..")
    MemberNameBadCharacter,   // a control character or one Windows forbids in names
    MemberNameDevice,         // a component Windows opens as a device (CON, NUL, COM1,
                              // LPT1, ... also with an extension: "nul.txt"); COM and LPT
                              // with a superscript digit count too, and the bytes B2, B3
                              // and B9 spell those in most ANSI code pages (1252, 1254-1258)
};

// Whether a stored name (1251 bytes) stays inside the game folder when it is opened
// relative to it, and names an ordinary file there. The setup library writes no member
// whose name fails this, and the packing tool stores none.
MemberNameStatus checkMemberName(const char* name, size_t length);

const char* memberNameStatusText(MemberNameStatus status);

// The rule a refused name breaks, finer than its status: what a message needs to say
// which part is wrong and how to put it right. Each rule belongs to one status.
enum MemberNameRule : int {
    MemberRuleNone = 0,
    MemberRuleEmpty,            // MemberNameEmpty
    MemberRuleTooLong,          // MemberNameTooLong
    MemberRuleAbsolute,         // MemberNameAbsolute
    MemberRuleColon,            // MemberNameDrive
    MemberRuleBadCharacter,     // MemberNameBadCharacter: the part is that one byte
    MemberRuleEmptyPart,        // MemberNameBadComponent: two separators in a row, or one at the end
    MemberRuleDotsOnlyPart,     // MemberNameBadComponent: "." or "..", or dots and blanks
    MemberRuleTrailingDotOrBlank,  // MemberNameBadComponent: "game.exe " or "data."
    MemberRuleDeviceName,       // MemberNameDevice: CON, PRN, AUX, NUL, CONIN$, CONOUT$
    MemberRuleNumberedDevice,   // MemberNameDevice: COM or LPT with a digit or superscript
};

// The devices of MemberNameDevice, as a message lists them.
#define MEMBER_DEVICE_NAMES_TEXT                                                          \
    "CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9, LPT0 to LPT9, and COM or LPT "   \
    "with a superscript 1, 2 or 3, also with an extension, as nul.txt"

struct MemberNameFault {
    MemberNameStatus status;  // what checkMemberName returns
    MemberNameRule rule;
    // The bytes of the name the rule is about: the part (between separators) or the
    // character at fault; the whole name for the rules of the whole (empty, too long),
    // the first byte for MemberRuleAbsolute.
    size_t partStart;
    size_t partLength;
};

// The first rule a stored name breaks, in the order checkMemberName tests them: its
// status is checkMemberName's. MemberRuleNone (with MemberNameOk) for a sound name.
MemberNameFault findMemberNameFault(const char* name, size_t length);

// Whether a name, as the system reads it (UTF-16, after its ANSI code page has turned the
// stored bytes into characters), has a component that Windows opens as a device: the
// same names as above, with COM and LPT followed by a digit or by a superscript one, two
// or three (U+00B9, U+00B2, U+00B3). The byte check above cannot know the code page of
// the machine that installs the patch; the setup library asks this one as well.
bool hasDeviceComponent(const uint16_t* name, size_t length);

// A byte of a stored name as Windows compares names: its letter's capital in code page
// 1251 (ASCII and Cyrillic), and '/' as '\'.
char foldMemberChar(char c);

enum MemberClash : int {
    MemberClashNone = 0,
    MemberClashSameFile,      // one file under two names ("Data\a" and "data/A")
    MemberClashFileAndFolder, // one name is a folder on the other's path ("a" and "a\b")
    MemberClashShortName,     // a component in 8.3 form with '~' ("LONGFI~1.TXT") where
                              // the other name has one whose short name it could be
                              // ("longfilename.txt"), in the same folder: they may reach
                              // one file, or a file and a folder of one name
};

// Whether two stored names can both be installed: the patch writes each member over the
// file of its name and creates no folders, so no clash above can be. Symmetric.
//
// Which short name the file system gives a long one is not known before the install
// (Windows numbers them "~1", "~2" in the order files were made, or uses a hash; Wine
// hashes), so a component of the 8.3 form with '~' clashes with every long component of
// the same folder it could stand for: the start of its part before '~' agrees with the
// long name's (as the short form spells it: capitals, no blanks or dots, '_' for
// + , ; = [ ]) and its extension with the first three letters of the long one's.
MemberClash memberClash(const char* a, size_t aLength, const char* b, size_t bLength);

// The words between two members' labels: "member 2: <text> member 1".
const char* memberClashText(MemberClash clash);
