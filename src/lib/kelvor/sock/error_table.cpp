/*
 * Holds the sock module's error texts, one row per status with an English text and a second text
 * in byte form. The table joins these rows with the NSPR status and that status's own text, and
 * geterrmsg looks codes up in it. The module's single log is built over the table, and sock_log
 * hands it out.
 */
#include "sock/error_table.h"

#include "kv_sock.h"

namespace kelvor::sock {
namespace {

// The table's row count is taken from this array's size, so a row added here is counted without
// other edits.
const ErrorRow kRows[] = {
    // "未知错误."
    {SOCK_ERR_GENERAL, "General error.", "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3."},
    // "参数为空指针."
    {SOCK_ERR_NULL_ARGUMENT, "Argument is null.", "\xB2\xCE\xCA\xFD\xCE\xAA\xBF\xD5\xD6\xB8\xD5\xEB."},
    // "参数不合法."
    {SOCK_ERR_INVALID_ARGUMENT, "Argument is invalid.", "\xB2\xCE\xCA\xFD\xB2\xBB\xBA\xCF\xB7\xA8."},
    // "连接到代理服务器失败."
    {SOCK_ERR_PROXY_CONNECT, "Connect to proxy server failed.",
     "\xC1\xAC\xBD\xD3\xB5\xBD\xB4\xFA\xC0\xED\xB7\xFE\xCE\xF1\xC6\xF7\xCA\xA7\xB0\xDC."},
    // "向代理服务器发送连接命令时出错."
    {SOCK_ERR_PROXY_COMMAND, "Send command to proxy server failed.",
     "\xCF\xF2\xB4\xFA\xC0\xED\xB7\xFE\xCE\xF1\xC6\xF7\xB7\xA2\xCB\xCD\xC1\xAC\xBD\xD3\xC3\xFC\xC1\xEE\xCA\xB1\xB3\xF6"
     "\xB4\xED."},
    // "通过代理服务器与远程服务器连接失败."
    {SOCK_ERR_PROXY_REMOTE, "Connect remote host through proxy server failed.",
     "\xCD\xA8\xB9\xFD\xB4\xFA\xC0\xED\xB7\xFE\xCE\xF1\xC6\xF7\xD3\xEB\xD4\xB6\xB3\xCC\xB7\xFE\xCE\xF1\xC6\xF7\xC1\xAC"
     "\xBD\xD3\xCA\xA7\xB0\xDC."},
    // "代理服务器认证失败" (no final full stop)
    {SOCK_ERR_PROXY_AUTH, "Proxy server authorize failed.",
     "\xB4\xFA\xC0\xED\xB7\xFE\xCE\xF1\xC6\xF7\xC8\xCF\xD6\xA4\xCA\xA7\xB0\xDC"},
};

// Built once at namespace scope; sock_log returns this same object on every call.
ModuleLog g_log("sock", kErrorTable);

}  // namespace

// "sock模块NSS/NSPR错误"
const ErrorTable kErrorTable = {SOCK_ERR_NSPR, "sock\xC4\xA3\xBF\xE9NSS/NSPR\xB4\xED\xCE\xF3", kRows,
                                sizeof kRows / sizeof kRows[0]};

ModuleLog& sock_log() { return g_log; }

}  // namespace kelvor::sock
