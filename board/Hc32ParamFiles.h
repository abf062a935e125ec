#pragma once
// Parameter files (".param"): the raw parameter body a board keeps, byte for
// byte, with no header of its own. Where an export goes, and how it is saved
// and read back. A file name reported by a device is made safe to join to a
// folder by the one rule for file names from outside (safeFileName).

#include <QByteArray>
#include <QString>

namespace Hc32Param {

// Export file names used when the board gives none.
extern const QString kMainBoardExportName; // "f4a0_calibration.param"
extern const QString kFallbackExportName;  // "calibration.param"

// The home folder's "Downloads" when it exists, else the home folder.
QString defaultSaveFolder();

// Where an export of fileName goes for the folder text the user gave: inside
// the folder when it exists; inside the folder-to-be when the text has no
// suffix; else beside the file the text names. An empty folder text means the
// default save folder, an empty name "calibration.param".
QString resolveExportPath(const QString &folderText, const QString &fileName);

// Creates the folder when missing and writes the body over any old regular
// file (a named pipe or a device in the way is not opened). Errors: "Cannot
// create save directory", "Cannot write file: <path>".
bool saveParamFile(const QString &path, const QByteArray &body, QString *error);

// Reads a whole file of 1 to maxSize bytes; only a regular file is opened.
// Errors: "Cannot open file: <path>", "<path> is not a regular file",
// "File size must be 1~<maxSize> bytes".
bool readParamFile(const QString &path, int maxSize, QByteArray *body, QString *error);

// The largest body the board at a pass-through mode takes: 32504 bytes for
// the main board (mode 0), 16384 for a module (10..15).
int importBodyMax(int passthroughMode);

// The one check of what an import would send to the board at a pass-through
// mode, made before that board (or any other) is told anything: the parameter
// service's import runs it, and the batch import runs it on every matched
// file before its first write, then hands the checked bytes over (where the
// import runs it again on them). The file is read through readParamFile with
// the board's bound; checkImportBody judges bytes already read. The errors
// are readParamFile's.
bool checkImportFile(const QString &path, int passthroughMode, QByteArray *body, QString *error);
bool checkImportBody(const QByteArray &body, int passthroughMode, QString *error);

} // namespace Hc32Param
