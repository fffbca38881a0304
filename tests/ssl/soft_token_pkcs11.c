/*
 * A token library over a private copy of NSS's own soft token: the token at
 * hand that generates 512-bit DSA keys. The soft token finds its database
 * only in the arguments of C_Initialize, which a module added by name and
 * library path never gets. This library loads the copy named by
 * KV_SOFT_TOKEN_LIBRARY, hands it the database folder KV_SOFT_TOKEN_DIR
 * ("configdir='sql:...'", as NSS does for its internal module) and shows
 * only the database slot: the soft token's first slot keeps session objects
 * only.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* NSS's copy of the PKCS#11 headers sets the platform macros itself. */
#include <pkcs11.h>

/* The soft token's slot of keys and certificates kept in its database. */
#define DATABASE_SLOT_ID ((CK_SLOT_ID)2)

static CK_FUNCTION_LIST_PTR inner;
static CK_FUNCTION_LIST functions;
static char parameters[2048];

static CK_RV initialize(CK_VOID_PTR args) {
  const char *dir = getenv("KV_SOFT_TOKEN_DIR");
  CK_C_INITIALIZE_ARGS with_database;
  if (dir == NULL) return CKR_ARGUMENTS_BAD;
  memset(&with_database, 0, sizeof with_database);
  if (args != NULL) with_database = *(CK_C_INITIALIZE_ARGS_PTR)args;
  if (snprintf(parameters, sizeof parameters,
               "configdir='sql:%s' certPrefix='' keyPrefix='' secmod='' flags=noModDB "
               "dbTokenDescription='Kelvor soft token'",
               dir) >= (int)sizeof parameters) {
    return CKR_ARGUMENTS_BAD;
  }
  with_database.LibraryParameters = (CK_CHAR_PTR *)parameters;
  with_database.pReserved = NULL;
  return inner->C_Initialize(&with_database);
}

static CK_RV get_slot_list(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  CK_SLOT_ID all[8];
  CK_ULONG all_count = sizeof all / sizeof all[0];
  CK_ULONG found = 0;
  CK_ULONG i;
  const CK_RV rv = inner->C_GetSlotList(token_present, all, &all_count);
  if (rv != CKR_OK) return rv;
  for (i = 0; i < all_count; ++i) {
    if (all[i] == DATABASE_SLOT_ID) found = 1;
  }
  if (list != NULL) {
    if (*count < found) {
      *count = found;
      return CKR_BUFFER_TOO_SMALL;
    }
    if (found == 1) list[0] = DATABASE_SLOT_ID;
  }
  *count = found;
  return CKR_OK;
}

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (inner == NULL) {
    const char *path = getenv("KV_SOFT_TOKEN_LIBRARY");
    /* Kept loaded for the life of the process, as NSS keeps its own. */
    void *library = path != NULL ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
    CK_C_GetFunctionList get_list;
    void *symbol = library != NULL ? dlsym(library, "C_GetFunctionList") : NULL;
    if (symbol == NULL) return CKR_GENERAL_ERROR;
    memcpy(&get_list, &symbol, sizeof get_list);
    if (get_list(&inner) != CKR_OK) {
      inner = NULL;
      return CKR_GENERAL_ERROR;
    }
  }
  functions = *inner;
  functions.C_Initialize = initialize;
  functions.C_GetSlotList = get_slot_list;
  *list = &functions;
  return CKR_OK;
}
