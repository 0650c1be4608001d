/*
 * Packs the feature word and its was-set mark into one atomic, so a reader gets both from one
 * load.
 */
#include "KVService/SCSIDevice.h"

namespace {
constexpr unsigned long long kSet = 1ull << 32;
}

CSCSIDevice::~CSCSIDevice() = default;

CStatus CSCSIDevice::SetFeatures(DWORD features) {
  m_features.store(kSet | features);
  return {};
}

bool CSCSIDevice::GetFeatures(DWORD& features) const {
  const unsigned long long v = m_features.load();
  features = DWORD(v);
  return (v & kSet) != 0;
}
