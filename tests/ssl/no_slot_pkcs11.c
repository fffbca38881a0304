/*
 * A PKCS#11 library that loads and initialises but has no slot at all:
 * no real token library behaves so, and the module operations must cope
 * with one that does. Only the functions NSS calls on such a module are
 * present.
 */
#include <string.h>

/* NSS's copy of the PKCS#11 headers sets the platform macros itself. */
#include <pkcs11.h>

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
  put_blank_padded(info->libraryDescription, sizeof info->libraryDescription, "No slot");
  info->libraryVersion.major = 2;
  info->libraryVersion.minor = 11;
  return CKR_OK;
}

static CK_RV get_slot_list(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  (void)token_present;
  (void)list;
  *count = 0;
  return CKR_OK;
}

static CK_FUNCTION_LIST functions;

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  functions.version.major = 2;
  functions.version.minor = 20;
  functions.C_Initialize = initialize;
  functions.C_Finalize = finalize;
  functions.C_GetInfo = get_info;
  functions.C_GetSlotList = get_slot_list;
  *list = &functions;
  return CKR_OK;
}
