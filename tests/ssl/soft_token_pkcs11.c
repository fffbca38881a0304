/*
 * A token library over a private copy of NSS's own soft token: the token at
 * hand that generates 512-bit DSA keys. The soft token finds its database
 * only in the arguments of C_Initialize, which a module added by name and
 * library path never gets. This library loads the copy named by
 * KV_SOFT_TOKEN_LIBRARY, hands it the database folder KV_SOFT_TOKEN_DIR
 * ("configdir='sql:...'", as NSS does for its internal module) and shows
 * only the database slot: the soft token's first slot keeps session objects
 * only. With KV_SOFT_TOKEN_EMPTY_SLOT_FIRST set, an empty reader slot of
 * its own comes before it.
 *
 * Two faults of hardware tokens, read at every call so that a test can turn
 * them on while the module is loaded:
 *  - KV_SOFT_TOKEN_PIN_TRIES=n: the user PIN locks after n wrong PINs in a
 *    row; from then on C_Login answers CKR_PIN_LOCKED, whatever the PIN, and
 *    the token shows CKF_USER_PIN_LOCKED (the soft token itself never locks);
 *  - KV_SOFT_TOKEN_LOGIN_FAULT=rv: every user login answers the CK_RV rv
 *    (hexadecimal) without reaching the token, as a token does that was
 *    pulled out (CKR_DEVICE_REMOVED) or fails (CKR_GENERAL_ERROR).
 *
 * And a hold, so that a test can act while a key pair is being generated:
 * with KV_SOFT_TOKEN_KEYGEN_HOLD=path, C_GenerateKeyPair makes the file
 * "path.held" and waits until the file path exists (30 s at most) before it
 * generates.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* NSS's copy of the PKCS#11 headers sets the platform macros itself. */
#include <pkcs11.h>

/* The soft token's slot of keys and certificates kept in its database. */
#define DATABASE_SLOT_ID ((CK_SLOT_ID)2)
/* The empty reader's slot, a number the soft token does not use. */
#define EMPTY_SLOT_ID ((CK_SLOT_ID)99)

static CK_FUNCTION_LIST_PTR inner;
static CK_FUNCTION_LIST functions;
static char parameters[2048];
static unsigned long wrong_pins;
static int pin_locked;

static CK_RV initialize(CK_VOID_PTR args) {
  const char *dir = getenv("KV_SOFT_TOKEN_DIR");
  CK_C_INITIALIZE_ARGS with_database;
  if (dir == NULL) return CKR_ARGUMENTS_BAD;
  wrong_pins = 0;
  pin_locked = 0;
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

static int empty_slot_first(void) { return getenv("KV_SOFT_TOKEN_EMPTY_SLOT_FIRST") != NULL; }

static CK_RV get_slot_list(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  CK_SLOT_ID all[8];
  CK_ULONG all_count = sizeof all / sizeof all[0];
  CK_SLOT_ID shown[2];
  CK_ULONG found = 0;
  CK_ULONG i;
  const CK_RV rv = inner->C_GetSlotList(token_present, all, &all_count);
  if (rv != CKR_OK) return rv;
  if (!token_present && empty_slot_first()) shown[found++] = EMPTY_SLOT_ID;
  for (i = 0; i < all_count; ++i) {
    if (all[i] == DATABASE_SLOT_ID) shown[found++] = DATABASE_SLOT_ID;
  }
  if (list != NULL) {
    if (*count < found) {
      *count = found;
      return CKR_BUFFER_TOO_SMALL;
    }
    memcpy(list, shown, found * sizeof shown[0]);
  }
  *count = found;
  return CKR_OK;
}

/* The empty reader: there, and without a token. */
static CK_RV get_slot_info(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  if (id != EMPTY_SLOT_ID) return inner->C_GetSlotInfo(id, info);
  memset(info, 0, sizeof *info);
  memset(info->slotDescription, ' ', sizeof info->slotDescription);
  memcpy(info->slotDescription, "Kelvor empty reader", 19);
  memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
  memcpy(info->manufacturerID, "Kelvor test", 11);
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  return CKR_OK;
}

static CK_RV get_token_info(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  CK_RV rv;
  if (id == EMPTY_SLOT_ID) return CKR_TOKEN_NOT_PRESENT;
  rv = inner->C_GetTokenInfo(id, info);
  if (rv == CKR_OK && pin_locked) info->flags |= CKF_USER_PIN_LOCKED;
  return rv;
}

static CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_length) {
  const char *fault = getenv("KV_SOFT_TOKEN_LOGIN_FAULT");
  const char *tries = getenv("KV_SOFT_TOKEN_PIN_TRIES");
  CK_RV rv;
  if (user != CKU_USER) return inner->C_Login(session, user, pin, pin_length);
  if (fault != NULL) return (CK_RV)strtoul(fault, NULL, 16);
  if (pin_locked) return CKR_PIN_LOCKED;
  rv = inner->C_Login(session, user, pin, pin_length);
  if (tries == NULL) return rv;
  if (rv == CKR_PIN_INCORRECT) {
    if (++wrong_pins >= strtoul(tries, NULL, 10)) pin_locked = 1;
  } else if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    wrong_pins = 0;
  }
  return rv;
}

static void hold_key_generation(void) {
  const char *gate = getenv("KV_SOFT_TOKEN_KEYGEN_HOLD");
  char held[1024];
  FILE *mark;
  int waits;
  const struct timespec pause = {0, 5 * 1000 * 1000};
  if (gate == NULL || snprintf(held, sizeof held, "%s.held", gate) >= (int)sizeof held) return;
  mark = fopen(held, "w");
  if (mark != NULL) fclose(mark);
  for (waits = 0; waits < 6000 && access(gate, F_OK) != 0; ++waits) nanosleep(&pause, NULL);
}

static CK_RV generate_key_pair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                               CK_ATTRIBUTE_PTR public_template, CK_ULONG public_count,
                               CK_ATTRIBUTE_PTR private_template, CK_ULONG private_count,
                               CK_OBJECT_HANDLE_PTR public_key, CK_OBJECT_HANDLE_PTR private_key) {
  hold_key_generation();
  return inner->C_GenerateKeyPair(session, mechanism, public_template, public_count, private_template, private_count,
                                  public_key, private_key);
}

static CK_RV get_mechanism_list(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  return id == EMPTY_SLOT_ID ? CKR_TOKEN_NOT_PRESENT : inner->C_GetMechanismList(id, list, count);
}

static CK_RV get_mechanism_info(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return id == EMPTY_SLOT_ID ? CKR_TOKEN_NOT_PRESENT : inner->C_GetMechanismInfo(id, type, info);
}

static CK_RV init_token(CK_SLOT_ID id, CK_UTF8CHAR_PTR pin, CK_ULONG pin_length, CK_UTF8CHAR_PTR label) {
  return id == EMPTY_SLOT_ID ? CKR_TOKEN_NOT_PRESENT : inner->C_InitToken(id, pin, pin_length, label);
}

static CK_RV open_session(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                          CK_SESSION_HANDLE_PTR session) {
  return id == EMPTY_SLOT_ID ? CKR_TOKEN_NOT_PRESENT : inner->C_OpenSession(id, flags, app, notify, session);
}

static CK_RV close_all_sessions(CK_SLOT_ID id) {
  return id == EMPTY_SLOT_ID ? CKR_OK : inner->C_CloseAllSessions(id);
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
  functions.C_GetSlotInfo = get_slot_info;
  functions.C_GetTokenInfo = get_token_info;
  functions.C_GetMechanismList = get_mechanism_list;
  functions.C_GetMechanismInfo = get_mechanism_info;
  functions.C_InitToken = init_token;
  functions.C_OpenSession = open_session;
  functions.C_CloseAllSessions = close_all_sessions;
  functions.C_Login = login;
  functions.C_GenerateKeyPair = generate_key_pair;
  *list = &functions;
  return CKR_OK;
}
