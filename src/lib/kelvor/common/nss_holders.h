// Owners for NSS and NSPR objects, so that every early return releases
// what the function took. Header-only; include the NSS headers you use.
#pragma once

#include <memory>

#include <cert.h>
#include <keyhi.h>
#include <nspr.h>
#include <pk11pub.h>
#include <plarena.h>
#include <plstr.h>
#include <prprf.h>
#include <secitem.h>
#include <secmod.h>

namespace kelvor {

// A deleter that calls the NSS or NSPR release function given as its template argument, so each
// unique_ptr alias below frees its object with the matching call. A null pointer is skipped.
template <auto Release>
struct ReleaseWith {
  // Templated on the pointee, so one deleter type serves any pointer type the release function
  // accepts.
  template <class T>
  void operator()(T* object) const {
    if (object != nullptr) Release(object);
  }
};

using UniqueCert = std::unique_ptr<CERTCertificate, ReleaseWith<CERT_DestroyCertificate>>;
using UniqueCertList = std::unique_ptr<CERTCertList, ReleaseWith<CERT_DestroyCertList>>;
using UniqueSlot = std::unique_ptr<PK11SlotInfo, ReleaseWith<PK11_FreeSlot>>;
using UniqueSlotList = std::unique_ptr<PK11SlotList, ReleaseWith<PK11_FreeSlotList>>;
using UniqueModule = std::unique_ptr<SECMODModule, ReleaseWith<SECMOD_DestroyModule>>;
using UniquePrivateKey = std::unique_ptr<SECKEYPrivateKey, ReleaseWith<SECKEY_DestroyPrivateKey>>;
using UniquePublicKey = std::unique_ptr<SECKEYPublicKey, ReleaseWith<SECKEY_DestroyPublicKey>>;
using UniqueFile = std::unique_ptr<PRFileDesc, ReleaseWith<PR_Close>>;

// PR_FALSE frees the arena's memory without zeroing it first.
inline void free_arena(PLArenaPool* arena) { PORT_FreeArena(arena, PR_FALSE); }
using UniqueArena = std::unique_ptr<PLArenaPool, ReleaseWith<free_arena>>;

// PR_TRUE frees the SECItem struct as well as its data, which suits items that NSS allocated
// whole.
inline void free_item(SECItem* item) { SECITEM_FreeItem(item, PR_TRUE); }
using UniqueItem = std::unique_ptr<SECItem, ReleaseWith<free_item>>;

// A SECItem on the stack whose data NSS allocated.
struct ItemData {
  SECItem item{siBuffer, nullptr, 0};
  ItemData() = default;
  ItemData(const ItemData&) = delete;
  ItemData& operator=(const ItemData&) = delete;
  // PR_FALSE frees only the data, because the SECItem itself lives inside this object; copying is
  // deleted so that the data is freed exactly once.
  ~ItemData() { SECITEM_FreeItem(&item, PR_FALSE); }
};

using UniqueNsprString = std::unique_ptr<char, ReleaseWith<PR_smprintf_free>>;
using UniquePortString = std::unique_ptr<char, ReleaseWith<PORT_Free>>;
inline void free_pl_string(char* text) { PL_strfree(text); }
using UniquePlString = std::unique_ptr<char, ReleaseWith<free_pl_string>>;

}  // namespace kelvor
