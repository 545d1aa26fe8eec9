#pragma once
// The operating system as problem reports and analytics name it.

#include <QString>

struct OsDescription {
    int version = -1;                      // the major version; -1 when unknown
    QString text = QStringLiteral("N/A");  // e.g. "Linux 6 (6.1.0-18-amd64)"
};

OsDescription DescribeOs();
