#pragma once
// Watches for ports that match a set of selectors to appear and disappear.
// The system's device events (udev, when built with it) make a new adapter
// seen at once; a poll of the selectors covers what udev does not announce,
// such as links to simulators in a folder, and machines without udev.
// Each appearance of a device is announced once, under one of its names
// however many lead to it: a port that goes away and comes back (a new node,
// a new link) is announced again.

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTimer>

#include "serial/portselect.h"
#include "serial/ttyevents.h"

class PortWatch : public QObject {
    Q_OBJECT
public:
    explicit PortWatch(const QList<PortSelector> &selectors, int pollMs = 250,
                       QObject *parent = nullptr);
    ~PortWatch() override;

    // Announces the ports present now, then every change.
    void start();
    void stop();
    bool usesDeviceEvents() const { return events && events->active(); }

signals:
    void appeared(const PortFacts &port);
    void disappeared(const QString &path);

private:
    void scan();

    QList<PortSelector> selectors;
    bool needSystem = false;  // a USB selector needs the system's list to match
    QTimer poll;
    QHash<QString, QString> present;  // path -> appearance key
    TtyEvents *events = nullptr;      // news of tty devices, where udev runs
};
