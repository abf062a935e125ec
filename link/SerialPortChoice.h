#pragma once
// The serial port a service acts on, as it was chosen. The service keeps it,
// not its page: the navigation makes a page anew while the service keeps its
// port open, and a page made anew must show, and act on, what its service
// chose or used, never a default of its own. Each service that acts on a
// serial port owns one (two for the wireless-chip service: the glove's and
// the receiver's) and publishes it as a property; the page's port box
// (PortComboBox) shows it and writes the person's pick or typed name into it.
//
// The port is kept by its name, whatever the port list does: a pick of the
// entry "COM3 # USB Serial Device" keeps "COM3", and a later list that no
// longer holds COM3 shows no port rather than another one. A typed name is
// kept as typed and used also while no entry lists it; so is a port an
// action used that the list did not hold (a job's or a harness's name).
//
// Who writes it:
//   - a person: pick (an entry of the list) or type (a name typed into the box);
//   - the service, when it acts on a port (opens, connects, starts, queries):
//     use, so that a page made anew shows the port in use or last used;
//   - a preference step of a page (the remembered port, a fallback name),
//     only while nothing is chosen, so it never overrides a pick, a typed
//     name or a used port: prefer, a listed port, which is then kept as the
//     choice is (later steps leave it); or propose, a port for the moment
//     (a fallback name while nothing is listed, the entry a box shows first),
//     which a later step may still replace.
//
// A service that shows what it read of a glove (a version, a serial number,
// a role, a channel, a test's results) beside the box drops it when the
// choice moves to another port, by any of these writers (portNameChanged):
// the page then shows nothing of it until the service reads it again.

#include <QObject>
#include <QString>
#include <QStringList>

class SerialPortChoice : public QObject
{
    Q_OBJECT
    // The port by its name ("COM3" for the entry "COM3 # ..."), or the text
    // typed; empty while there is none. A write is a pick by name.
    Q_PROPERTY(QString port READ port WRITE setPort NOTIFY portChanged)
    // Shown and used also while no entry of the list stands for it (typed,
    // or named by an action); a picked port is not shown while unlisted.
    Q_PROPERTY(bool typed READ typed WRITE setTyped NOTIFY typedChanged)
    // Whether the port was chosen: by a person, the service, a harness, or
    // a page's preference step (prefer); false while there is none or it was
    // only proposed.
    Q_PROPERTY(bool chosen READ chosen NOTIFY chosenChanged)
public:
    explicit SerialPortChoice(QObject *parent = nullptr);

    QString port() const { return m_port; }
    bool typed() const { return m_typed; }
    bool chosen() const { return m_chosen; }

    // A pick by entry or name: the entry's name, not typed, chosen.
    void setPort(const QString &entry);
    void setTyped(bool typed);

    // An entry of the list picked.
    Q_INVOKABLE void pick(const QString &entry);
    // A name typed into the box (kept trimmed, as typed otherwise).
    Q_INVOKABLE void type(const QString &text);
    // A preference step's choice of a listed entry: taken only while nothing
    // is chosen, then kept as a choice. Whether it was taken.
    Q_INVOKABLE bool prefer(const QString &entry);
    // A port for the moment: an entry of the list, or a name (typed: shown
    // while unlisted). Taken only while nothing is chosen, and it stays a
    // proposal. Whether it was taken.
    Q_INVOKABLE bool propose(const QString &entry, bool typed = false);
    // Nothing chosen or proposed any more.
    Q_INVOKABLE void clear();
    // The port an action of the service acts on (an entry or a name): it
    // becomes the choice. The choice already made of that port stays as it
    // is (a pick stays a pick); another port is kept as a typed name, shown
    // while unlisted. An empty text changes nothing.
    void use(const QString &portText);

    // The index of the entry that stands for the port (the same name), -1
    // when there is no port or no entry for it.
    Q_INVOKABLE int indexIn(const QStringList &entries) const;

signals:
    void portChanged();
    void typedChanged();
    void chosenChanged();
    // The port's name changed (not only how it is written: an entry, a
    // typed name): the choice stands for another port, and what a service
    // read of the glove on the old one is not of the glove there. Announced
    // after the other three.
    void portNameChanged();

private:
    void assign(const QString &port, bool typed, bool chosen);

    QString m_port;
    bool m_typed = false;
    bool m_chosen = false;
};
