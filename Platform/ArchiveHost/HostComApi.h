// The archive host as the archive service behind the COM API of its process: once registered,
// CreateSystem answers a system object whose volumes are the host's. The objects hold what they
// show when they are made (a volume's name and identifiers), so they stay usable while the host
// changes; the host itself must outlive the registration.
#pragma once

#include "ArchiveHost.h"
#include "ComApi.h"

// Registers host for CreateSystem; null takes the registration back.
void RegisterHostSystem(CArchiveHost* host);
