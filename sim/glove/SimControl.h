#pragma once
// The control channel of the simulator when it runs as its own process: one
// command per line on standard input, one answer line ("ok ..." or
// "error: ...") on standard output.
//
//   unplug [NAME] | replug [NAME]
//   hangup [NAME]                 (the device closes, as when an adapter is pulled;
//                                  replug makes a new one under the same name)
//   silent on|off [NAME]          echo on|off [NAME]
//   delay MS [NAME]               badcrc COUNT [NAME]   (-1: every reply)
//   split BYTES GAP_MS [NAME]     (BYTES -1: no split)
//   split-marker on|off [NAME]    (each reply cut right after its AA 55, split's gap apart)
//   pieces BYTES [NAME]           (all the glove sends leaves in pieces of BYTES at the line's
//                                  pace, as a USB adapter's packets; 0: whole)
//   before HEX|none [NAME]        bytes sent before each reply
//   stream MS [NAME]              (0: no stream; applies at the next start)
//   old-firmware on|off [NAME]    stall on|off [NAME]   (stop reading the line)
//   keep-streaming STOPS [NAME]   (the stream goes on through STOPS stop sequences; -1: all)
//   module INDEX on|off [NAME]    (module 0..5 behind pass-through 10..15 online or missing)
//   target [NAME]                 (prints the pass-through target)
//   mag-stream on|off [NAME]      (on: the data stream carries MAG_HAND frames; off: they stop)
//   mag-tail stamped|counters [NAME]
//   mag-corrupt COUNT [NAME]      (this many next MAG_HAND frames with a wrong CRC; -1: every one)
//   mag-step-back COUNT [NAME]    (the next MAG_HAND counter steps back by COUNT)
//   clock-loss [NAME]             (the glove's clock forgets the host's time)
//   time-sync FAULT [NAME]        (none, no-measure, no-readback, readback-time-off,
//                                  readback-echo-wrong, measure-refused, t1-echo-wrong,
//                                  times-reversed, stray-replies)
//   touch-stream on|off [NAME]    (on: the data stream carries MAG_HAND and touch frames; off: touch frames stop)
//   touch-missing SENSOR|none [NAME] (touch sensor 1..5 sends nothing)
//   touch-corrupt COUNT [NAME]    (this many next touch frames with a wrong CRC; -1: every one)
//   touch-length COUNT [NAME]     (this many next touch frames with 103 bytes; -1: every one)
//   adc-stream [NAME]             (the data stream carries the ADC wire-status streams the host selects)
//   adc-rate HZ [NAME]            (raw ADC frames per second)
//   adc-stall FINGER [NAME]       (that finger's update counter stays still in MAG_HAND; -1: none)
//   quit
//
// NAME picks a glove by its port name; without it every glove is meant.

#include <QByteArray>
#include <QList>

class GloveSimulator;

namespace SimControl {

// Applies one command line. quit is set for "quit".
QByteArray apply(const QList<GloveSimulator *> &gloves, const QByteArray &line, bool *quit);

} // namespace SimControl
