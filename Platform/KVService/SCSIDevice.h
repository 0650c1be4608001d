// The SCSI side of a device: what the service keeps about the command features it may use with
// it. A drive is one; the vendor-unique SCSI table of a drive type reaches it through this class.
#pragma once

#include <atomic>

#include "KVService/KVServiceApi.h"
#include "KVService/Status.h"

class KVSERVICE_API CSCSIDevice {
 public:
  // The vendor-unique SCSI operations of a device type (UniqueOps.h).
  class CSCSIUniqueOps;

  CSCSIDevice() = default;
  virtual ~CSCSIDevice();
  CSCSIDevice(const CSCSIDevice&) = delete;
  CSCSIDevice& operator=(const CSCSIDevice&) = delete;

  // Keeps the feature word the service may use with the device from now on. A device whose
  // type never set one has none (GetFeatures answers false), which is not the same as 0: no
  // feature at all.
  CStatus SetFeatures(DWORD features);
  bool GetFeatures(DWORD& features) const;

 private:
  // Bit 32 tells that a word was set; the low 32 bits are the word.
  std::atomic<unsigned long long> m_features{0};
};
