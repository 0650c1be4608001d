// The archive host as the archive service behind the COM API of its process: once registered,
// CreateSystem answers a system object whose volumes are the host's, answered as kvhost serve
// answers them (HostComServer.h). The objects hold what they show when they are made (a volume's
// name and identifiers), so they stay usable while the host changes; calls made after the
// registration was taken back fail with HRESULT_FROM_WIN32(ERROR_NOT_READY).
#pragma once

#include "ArchiveHost.h"
#include "ComApi.h"

// Registers host for CreateSystem; null takes the registration back.
void RegisterHostSystem(CArchiveHost* host);
