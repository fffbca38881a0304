/*
 * Defines the debug log module's error table: its own codes with English and GBK texts, and the
 * class bits that mark a wrapped NSPR/NSS error.
 */
#include "dbglog/error_table.h"

#include "kv_dbglog.h"

namespace kelvor::dbglog {
namespace {

// row_count is taken from sizeof, so rows added here are counted with no further change.
const ErrorRow kRows[] = {
    // "参数为空指针."
    {DBGLOG_ERR_NULL_ARGUMENT, "Argument is null.", "\xB2\xCE\xCA\xFD\xCE\xAA\xBF\xD5\xD6\xB8\xD5\xEB."},
    // "参数不合法."
    {DBGLOG_ERR_INVALID_ARGUMENT, "Argument is invalid.", "\xB2\xCE\xCA\xFD\xB2\xBB\xBA\xCF\xB7\xA8."},
};

}  // namespace

// "调试日志模块NSS/NSPR错误"
const ErrorTable kErrorTable = {
    DBGLOG_ERR_NSPR, "\xB5\xF7\xCA\xD4\xC8\xD5\xD6\xBE\xC4\xA3\xBF\xE9NSS/NSPR\xB4\xED\xCE\xF3", kRows,
    sizeof kRows / sizeof kRows[0]};

}  // namespace kelvor::dbglog
