// The secrets the host keeps for the companion services: a service that finds a protected marker
// in its settings asks for the secret by name (command 618888 of the system object, ComApi.h)
// instead of keeping it itself.
//
// Each secret is a protected registry value (CRegistrySecret: encrypted under the machine key)
// named after the secret, in HKLM "Software\Korvane\Tessaline\Secrets". An administrator stores
// one with `kvhost secret set NAME`, the value on standard input, so that it never stands on a
// command line or in a log. The answer to the command is the secret encrypted under the reply key
// (svc::EncryptSecretReply); the socket gives the command to administrators only.
#pragma once

#include <string>
#include <vector>

#include "KVService/Status.h"
#include "Win/CString.h"
#include "Win/WinTypes.h"

inline constexpr const char16_t* kHostSecretsKey = u"Software\\Korvane\\Tessaline\\Secrets";

// Stores (or replaces) a secret; an empty value is refused (kvhostcode::InvalidParameter).
// madeKey: the machine key was made for it (CRegistrySecret::SetSecret).
CStatus SetHostSecret(const CString& name, const CString& value, bool* madeKey = nullptr);
// Removes a secret; a name that is not kept is kvhostcode::InvalidParameter.
CStatus DeleteHostSecret(const CString& name);

// Answers one command of the system object. Command 618888: input the request block, output the
// reply block (their exact sizes, else E_INVALIDARG); a name that is not kept answers length 0.
// Other commands: E_NOTIMPL.
HRESULT AnswerHostCommand(DWORD command, const BYTE* input, DWORD inputLength, std::vector<BYTE>& output,
                          DWORD outputLength);
