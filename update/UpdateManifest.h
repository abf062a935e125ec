#pragma once
// One parsed "latest.json" of the update server, and the pure text rules
// around it: the manifest parser, version comparison, SHA-256 text
// normalisation and the splitting of the installer's silent arguments.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

struct UpdateManifest
{
    QString version;
    QString installer;   // a bare file name beside the manifest
    QString sha256;      // 64 lower-case hexadecimal digits when valid
    QString silentArgs = QStringLiteral("/VERYSILENT /SUPPRESSMSGBOXES /NORESTART");
    QString releaseNotes = QStringLiteral("未填写更新内容");
    int64_t size = -1;   // 0 or less: no size comparison

    // The manifest exactly as the server sent it and its detached signature
    // ("latest.json.sig"). Only these are trusted when an installer is about
    // to be run: the fields above are read again from a document whose
    // signature verifies against the configured public key.
    QByteArray document;
    QByteArray signature;

    // Whether the fields that decide what is downloaded and run are equal.
    bool sameInstaller(const UpdateManifest &other) const;
};

namespace UpdateManifestRules {

// Why a manifest body was not taken.
enum class ParseError {
    None,
    InvalidJson,     // not JSON or not an object; detail holds the parser's text
    Incomplete,      // version, installer or sha256 missing, installer not an installer file name, or
                     // silentArgs not a silent-argument text
};

// Parses a "latest.json" body. detail receives the JSON parser's error text
// for InvalidJson.
ParseError parse(const QByteArray &body, UpdateManifest *manifest, QString *detail = nullptr);

// The name of the update log, which lies in the cache folder beside the installers.
QString updateLogFileName();

// Whether name can be the installer's file name in the cache folder: one
// that the rule for every file name from outside keeps as it is
// (isSafeFileName: no separator, no character Windows refuses, no control or
// direction character, no leading dot, no trailing dot or blank, no device
// name such as "NUL", "com1.exe", "COM¹", "nul .txt" or "CONIN$", not too
// long), without "..", without "[" or "]", which PowerShell reads as
// wildcards, and not the name of the update log, in any case.
bool isInstallerFileName(const QString &name);

// Whether text can be the installer's silent arguments: it holds no control
// character (a NUL would cut an argument, or the whole command that starts
// the installer).
bool isSilentArgumentText(const QString &text);

// What of the server's texts the window lays out and the update log
// writes: the server may send a version or release notes of any length up
// to the manifest's own bound, and laying out a long line holds the window's
// thread for a time that grows with the square of its length. The manifest
// keeps them as they came (they are what the comparison, the signature and
// the installer's identity are about); what is shown and logged is cut:
// - a version of at most kShownVersionChars characters; a longer one is cut
//   there (boundedText: its beginning and how long it was);
// - release notes of at most kShownNotesChars characters (cut the same
//   way), every line of which longer than kShownNotesLineChars is broken
//   into lines of at most that many, after the last blank in the line's
//   second half where there is one.
inline constexpr int kShownVersionChars = 64;
inline constexpr int kShownNotesChars = 4000;
inline constexpr int kShownNotesLineChars = 400;
QString shownVersion(const QString &version);
QString shownReleaseNotes(const QString &notes);

// The text trimmed, lower-cased, with every character other than 0-9 and a-f removed.
QString normalizeSha256(const QString &text);

// -1, 0 or 1: the numeric parts of a and b compared pairwise, a missing part
// counting as 0 (so 5.8.2.0 equals 5.8.2 and release-5.10 is newer than 5.9.3).
int compareVersions(const QString &a, const QString &b);

// The arguments of a silent-argument text: white space separates them, a
// double quote switches quoting on or off and is dropped, there is no escape.
QStringList splitArguments(const QString &text);

} // namespace UpdateManifestRules
