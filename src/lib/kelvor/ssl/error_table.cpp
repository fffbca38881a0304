#include "ssl/error_table.h"

#include "kv_ssl.h"

namespace kelvor::ssl {
namespace {

// Table order matters: the first equal row wins. There is no code 0x7020000d.
const ErrorRow kRows[] = {
    // "未知错误."
    {SSL_ERR_GENERAL, "General error.", "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3."},
    // "参数为空指针."
    {SSL_ERR_NULL_ARGUMENT, "Argument is null.", "\xB2\xCE\xCA\xFD\xCE\xAA\xBF\xD5\xD6\xB8\xD5\xEB."},
    // "参数不合法."
    {SSL_ERR_INVALID_ARGUMENT, "Argument is invalid.", "\xB2\xCE\xCA\xFD\xB2\xBB\xBA\xCF\xB7\xA8."},
    // "内存不足."
    {SSL_ERR_OUT_OF_MEMORY, "Out of memory.", "\xC4\xDA\xB4\xE6\xB2\xBB\xD7\xE3."},
    // "导入p12证书错误."
    {SSL_ERR_IMPORT_P12, "Import p12 cert error.", "\xB5\xBC\xC8\xEBp12\xD6\xA4\xCA\xE9\xB4\xED\xCE\xF3."},
    // "服务器域名和证书不匹配."
    {SSL_ERR_SERVER_NAME, "Server cert & domain unmatch.",
     "\xB7\xFE\xCE\xF1\xC6\xF7\xD3\xF2\xC3\xFB\xBA\xCD\xD6\xA4\xCA\xE9\xB2\xBB\xC6\xA5\xC5\xE4."},
    // "不能获取模块锁."
    {SSL_ERR_MODULE_LOCK, "Can not get Module list lock.", "\xB2\xBB\xC4\xDC\xBB\xF1\xC8\xA1\xC4\xA3\xBF\xE9\xCB\xF8."},
    // "没有找到模块."
    {SSL_ERR_NO_MODULE, "No module found.", "\xC3\xBB\xD3\xD0\xD5\xD2\xB5\xBD\xC4\xA3\xBF\xE9."},
    // "模块没有加载."
    {SSL_ERR_MODULE_NOT_LOADED, "Module is not loaded.", "\xC4\xA3\xBF\xE9\xC3\xBB\xD3\xD0\xBC\xD3\xD4\xD8."},
    // "模块没有Slot."
    {SSL_ERR_NO_SLOT, "Module have not slot.", "\xC4\xA3\xBF\xE9\xC3\xBB\xD3\xD0Slot."},
    // "模块没有Token."
    {SSL_ERR_NO_TOKEN, "Module have not token.", "\xC4\xA3\xBF\xE9\xC3\xBB\xD3\xD0Token."},
    // "模块验证密码失败."
    {SSL_ERR_PIN_FAILED, "Module pin fail.", "\xC4\xA3\xBF\xE9\xD1\xE9\xD6\xA4\xC3\xDC\xC2\xEB\xCA\xA7\xB0\xDC."},
    // "模块内没有证书."
    {SSL_ERR_NO_CERT, "No cert in token.", "\xC4\xA3\xBF\xE9\xC4\xDA\xC3\xBB\xD3\xD0\xD6\xA4\xCA\xE9."},
    // "选择的密钥类型错误."
    {SSL_ERR_KEY_TYPE, "Must use rsa or dsa key type",
     "\xD1\xA1\xD4\xF1\xB5\xC4\xC3\xDC\xD4\xBF\xC0\xE0\xD0\xCD\xB4\xED\xCE\xF3."},
    // "选择证书文件为空."
    {SSL_ERR_EMPTY_CERT_FILE, "The certificate file is empty",
     "\xD1\xA1\xD4\xF1\xD6\xA4\xCA\xE9\xCE\xC4\xBC\xFE\xCE\xAA\xBF\xD5."},
    // "证书上下文创建失败."
    {SSL_ERR_CERT_CONTEXT, "The certContext is not created",
     "\xD6\xA4\xCA\xE9\xC9\xCF\xCF\xC2\xCE\xC4\xB4\xB4\xBD\xA8\xCA\xA7\xB0\xDC."},
    // "不能获取证书的DN."
    {SSL_ERR_CERT_DN, "The certificateDN is not getted",
     "\xB2\xBB\xC4\xDC\xBB\xF1\xC8\xA1\xD6\xA4\xCA\xE9\xB5\xC4"
     "DN."},
};

}  // namespace

// "SSL模块NSS/NSPR错误"
const ErrorTable kErrorTable = {SSL_ERR_NSPR, "SSL\xC4\xA3\xBF\xE9NSS/NSPR\xB4\xED\xCE\xF3", kRows,
                                sizeof kRows / sizeof kRows[0]};

}  // namespace kelvor::ssl
