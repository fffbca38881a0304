/*
 * Token libraries that load and initialise but offer no token: built once
 * with no slot at all, and once (KV_STUB_EMPTY_SLOT) with one slot that
 * holds no token, like a card reader without a card. No real token library
 * behaves like the first, and a reader cannot be left empty on demand; the
 * module operations must cope with both. Only the functions NSS calls on
 * such a module are present.
 */
#include <string.h>

/* NSS's copy of the PKCS#11 headers sets the platform macros itself. */
#include <pkcs11.h>

#ifdef KV_STUB_EMPTY_SLOT
#define STUB_DESCRIPTION "Empty slot"
#define STUB_SLOT_ID ((CK_SLOT_ID)7)
#else
#define STUB_DESCRIPTION "No slot"
#endif

static CK_RV initialize(CK_VOID_PTR args) {
  (void)args;
  return CKR_OK;
}

static CK_RV finalize(CK_VOID_PTR reserved) {
  (void)reserved;
  return CKR_OK;
}

static void put_blank_padded(CK_UTF8CHAR *field, size_t width, const char *text) {
  memset(field, ' ', width);
  memcpy(field, text, strlen(text));
}

static CK_RV get_info(CK_INFO_PTR info) {
  memset(info, 0, sizeof *info);
  info->cryptokiVersion.major = 2;
  info->cryptokiVersion.minor = 20;
  put_blank_padded(info->manufacturerID, sizeof info->manufacturerID, "Kelvor test");
  put_blank_padded(info->libraryDescription, sizeof info->libraryDescription, STUB_DESCRIPTION);
  info->libraryVersion.major = 2;
  info->libraryVersion.minor = 11;
  return CKR_OK;
}

#ifdef KV_STUB_EMPTY_SLOT
/* The slot is listed unless only slots with a token are asked for. */
static CK_RV get_slot_list(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  const CK_ULONG slots = token_present ? 0 : 1;
  if (list != NULL) {
    if (*count < slots) {
      *count = slots;
      return CKR_BUFFER_TOO_SMALL;
    }
    if (slots == 1) list[0] = STUB_SLOT_ID;
  }
  *count = slots;
  return CKR_OK;
}

static CK_RV get_slot_info(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  if (id != STUB_SLOT_ID) return CKR_SLOT_ID_INVALID;
  memset(info, 0, sizeof *info);
  put_blank_padded(info->slotDescription, sizeof info->slotDescription, "Kelvor empty reader");
  put_blank_padded(info->manufacturerID, sizeof info->manufacturerID, "Kelvor test");
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  return CKR_OK;
}

/* Everything that needs the token says it is not there. */
static CK_RV get_token_info(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  (void)info;
  return id == STUB_SLOT_ID ? CKR_TOKEN_NOT_PRESENT : CKR_SLOT_ID_INVALID;
}

static CK_RV get_mechanism_list(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  (void)list;
  (void)count;
  return id == STUB_SLOT_ID ? CKR_TOKEN_NOT_PRESENT : CKR_SLOT_ID_INVALID;
}

static CK_RV open_session(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                          CK_SESSION_HANDLE_PTR session) {
  (void)flags;
  (void)app;
  (void)notify;
  (void)session;
  return id == STUB_SLOT_ID ? CKR_TOKEN_NOT_PRESENT : CKR_SLOT_ID_INVALID;
}

static CK_RV close_session(CK_SESSION_HANDLE session) {
  (void)session;
  return CKR_SESSION_HANDLE_INVALID;
}

static CK_RV close_all_sessions(CK_SLOT_ID id) {
  return id == STUB_SLOT_ID ? CKR_OK : CKR_SLOT_ID_INVALID;
}
#else
static CK_RV get_slot_list(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  (void)token_present;
  (void)list;
  *count = 0;
  return CKR_OK;
}
#endif

static CK_FUNCTION_LIST functions;

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  functions.version.major = 2;
  functions.version.minor = 20;
  functions.C_Initialize = initialize;
  functions.C_Finalize = finalize;
  functions.C_GetInfo = get_info;
  functions.C_GetSlotList = get_slot_list;
#ifdef KV_STUB_EMPTY_SLOT
  functions.C_GetSlotInfo = get_slot_info;
  functions.C_GetTokenInfo = get_token_info;
  functions.C_GetMechanismList = get_mechanism_list;
  functions.C_OpenSession = open_session;
  functions.C_CloseSession = close_session;
  functions.C_CloseAllSessions = close_all_sessions;
#endif
  *list = &functions;
  return CKR_OK;
}
