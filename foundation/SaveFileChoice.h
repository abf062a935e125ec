#pragma once
// The one seam through which a service asks the user where to save a file.
// The window installs the asker (its save-file dialog); tests install one
// that answers without a dialog. With no asker installed every question is
// answered as cancelled.

#include <QString>

#include <functional>

namespace SaveFileChoice {

struct Question
{
    QString caption;   // the dialog's title
    QString startPath; // the file the dialog starts on
    QString filters;   // name filters, ";;" between two ("CSV Files (*.csv)")
};

// The chosen path; empty when the user cancelled.
using Asker = std::function<QString(const Question &question)>;

// Installs asker (none: every question is cancelled) and returns the one
// installed before. Called on the window's thread.
Asker install(Asker asker);

// Asks the installed asker; empty when there is none or the user cancelled.
QString ask(const Question &question);

} // namespace SaveFileChoice
