/*
 * kv_sample_client: one secured request, the way a client program drives
 * the three security modules.
 *
 *   debug log up -> NSS up on a fresh database -> trust the CA -> PIN
 *   callback -> token module -> client certificate -> (proxy) -> connect
 *   -> TLS handshake -> request -> reply -> release and close -> clean up
 *
 * Every step prints its status with the module's English text. Only the
 * public headers are used, and NSS's CERT_DestroyCertificate for the
 * certificate reference that kelvor_modssl_getcert hands out.
 */
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cert.h>
#include <nspr.h>

#include "kv_dbglog.h"
#include "kv_sock.h"
#include "kv_ssl.h"

enum module { MOD_DBGLOG, MOD_SSL, MOD_SOCK };

struct options {
  const char *db;
  const char *ca;
  const char *module_lib;
  const char *module_name;
  const char *pin;
  const char *pin_file;
  const char *pkcs12;
  const char *pkcs12_password;
  int proxy_type;
  const char *proxy_host;
  int proxy_port;
  const char *proxy_user;
  const char *proxy_password;
  const char *host;
  int port;
  const char *path;
  const char *log;
  int timeout;
};

static int log_flag = 1;
static const char *given_pin;
static char typed_pin[128];
static int step_number;

static void usage(FILE *out) {
  fprintf(out,
          "usage: kv_sample_client --db DIR --ca CAFILE --port PORT\n"
          "                        (--module-lib PKCS11.so [--module-name NAME] [--pin PIN | --pin-file FILE]\n"
          "                         | --pkcs12 FILE [--pkcs12-password PW])\n"
          "                        [--host HOST] [--path /] [--timeout SECONDS] [--log FILE]\n"
          "                        [--proxy socks4|socks5|http --proxy-host HOST --proxy-port PORT\n"
          "                         [--proxy-user USER --proxy-password PW]]\n"
          "Without --pin or --pin-file (first line) the token's PIN is asked on the terminal.\n"
          "--timeout (default 30) bounds each wait of the connect, send and receive, and the whole handshake.\n");
}

static const char *english_text(enum module module, int code) {
  const char *text = NULL;
  if (code == 0) return "OK";
  switch (module) {
    case MOD_DBGLOG: kelvor_moddbglog_geterrmsg(code, &text, NULL); break;
    case MOD_SSL: kelvor_modssl_geterrmsg(code, &text, NULL); break;
    case MOD_SOCK: kelvor_modsock_geterrmsg(code, &text, NULL); break;
  }
  return text != NULL ? text : "(no text for this code)";
}

/* One line per step: number, call, status, text. */
static int report(enum module module, int status, const char *format, ...) {
  va_list args;
  char call[512];
  va_start(args, format);
  vsnprintf(call, sizeof call, format, args);
  va_end(args);
  printf("[%2d] %-62s -> 0x%08X %s\n", ++step_number, call, (unsigned)status, english_text(module, status));
  fflush(stdout);
  return status;
}

/* Drops the line end of a PIN read as a line. */
static void chomp(char *line) {
  size_t len = strlen(line);
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
}

/* The first line of a file, so the PIN need not show in the process list. */
static const char *read_pin_file(const char *path) {
  FILE *f = fopen(path, "r");
  if (f == NULL) {
    fprintf(stderr, "cannot open %s: %s\n", path, strerror(errno));
    return NULL;
  }
  if (fgets(typed_pin, sizeof typed_pin, f) == NULL) typed_pin[0] = '\0';
  fclose(f);
  chomp(typed_pin);
  return typed_pin;
}

/* The terminal's settings while the PIN is typed without echo, and the
 * signals that would end the program meanwhile, with what they did before. */
static int pin_tty = -1;
static struct termios pin_tty_saved;
static struct termios pin_tty_quiet;
static struct sigaction before_continue;
static const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM};
#define ENDING_SIGNALS (sizeof ending_signals / sizeof ending_signals[0])
static struct sigaction before_prompt[ENDING_SIGNALS];

/* Echo comes back first; then the signal acts as it did before the prompt
 * (this program has no handlers of its own, so it ends the program). */
static void restore_echo_and_end(int sig) {
  size_t i;
  tcsetattr(pin_tty, TCSANOW, &pin_tty_saved);
  for (i = 0; i < ENDING_SIGNALS; ++i) {
    if (ending_signals[i] == sig) sigaction(sig, &before_prompt[i], NULL);
  }
  raise(sig);
}

/* on != 0: the signals above restore the terminal; 0: as before. A signal
 * that was ignored stays ignored. */
static void catch_ending_signals(int on) {
  struct sigaction action;
  size_t i;
  memset(&action, 0, sizeof action);
  action.sa_handler = restore_echo_and_end;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGCONT); /* echo, once back, stays on */
  for (i = 0; i < ENDING_SIGNALS; ++i) {
    if (!on) {
      sigaction(ending_signals[i], &before_prompt[i], NULL);
    } else if (sigaction(ending_signals[i], NULL, &before_prompt[i]) == 0 &&
               before_prompt[i].sa_handler != SIG_IGN) {
      sigaction(ending_signals[i], &action, NULL);
    }
  }
}

/* However the program was stopped meanwhile (Ctrl-Z, kill -STOP), the shell
 * put its own terminal modes back, echo on: continued in the foreground, the
 * PIN is unechoed again. In the background the terminal is left alone (the
 * change would stop the program with SIGTTOU); the read stops it there, and
 * the SIGCONT of a later fg comes back here. */
static void quiet_again(int sig) {
  int saved_errno = errno;
  (void)sig;
  if (tcgetpgrp(pin_tty) == getpgrp()) tcsetattr(pin_tty, TCSANOW, &pin_tty_quiet);
  errno = saved_errno;
}

/* on != 0: a continued program unechoes the PIN again; 0: as before. The
 * read goes on after the handler (SA_RESTART). */
static void catch_continue(int on) {
  struct sigaction action;
  if (!on) {
    sigaction(SIGCONT, &before_continue, NULL);
    return;
  }
  memset(&action, 0, sizeof action);
  action.sa_handler = quiet_again;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCONT, &action, &before_continue);
}

/* Reads a line from the terminal with echo off. */
static char *ask_pin_on_terminal(const char *tokenname) {
  FILE *tty = fopen("/dev/tty", "r+");
  struct termios quiet;
  int quiet_mode;
  if (tty == NULL) return NULL;
  fprintf(tty, "PIN for token \"%.32s\": ", tokenname);
  fflush(tty);
  pin_tty = fileno(tty);
  quiet_mode = tcgetattr(pin_tty, &pin_tty_saved) == 0;
  if (quiet_mode) {
    quiet = pin_tty_saved;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    pin_tty_quiet = quiet;
    catch_ending_signals(1);
    catch_continue(1);
    tcsetattr(pin_tty, TCSAFLUSH, &quiet);
  }
  if (fgets(typed_pin, sizeof typed_pin, tty) == NULL) typed_pin[0] = '\0';
  if (quiet_mode) {
    catch_continue(0);
    tcsetattr(pin_tty, TCSAFLUSH, &pin_tty_saved);
    catch_ending_signals(0);
  }
  fputc('\n', tty);
  fclose(tty);
  chomp(typed_pin);
  return typed_pin;
}

/* The PIN callback: the module asks it once per token login. The PIN stays
 * ours (static storage); the module copies it. */
static char *KV_SSL_PINCALL pin_callback(const char *modname, const char *mfg, const char *tokenname,
                                         const char *sn) {
  printf("     PIN asked for module \"%s\", token \"%.32s\" (maker \"%.32s\", serial \"%.16s\")\n", modname,
         tokenname, mfg, sn);
  fflush(stdout);
  if (given_pin != NULL) return (char *)given_pin;
  return ask_pin_on_terminal(tokenname);
}

/* A number of whole seconds (or a port): decimal digits only, within the
 * int range. -1 for any other text, which atoi would have taken as 0 or as
 * its leading digits. */
static int parse_count(const char *text) {
  char *end;
  long value;
  if (text[0] < '0' || text[0] > '9') return -1;
  errno = 0;
  value = strtol(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || value > INT_MAX) return -1;
  return (int)value;
}

static int parse_proxy_type(const char *name) {
  if (strcmp(name, "socks4") == 0) return PROXY_SOCKS4;
  if (strcmp(name, "socks5") == 0) return PROXY_SOCKS5;
  if (strcmp(name, "http") == 0) return PROXY_HTTPS;
  return -1;
}

static int parse_options(int argc, char **argv, struct options *o) {
  static const struct option longs[] = {
      {"db", required_argument, NULL, 'd'},          {"ca", required_argument, NULL, 'c'},
      {"module-lib", required_argument, NULL, 'm'},  {"module-name", required_argument, NULL, 'n'},
      {"pin", required_argument, NULL, 'P'},         {"pin-file", required_argument, NULL, 'F'},
      {"pkcs12", required_argument, NULL, 'k'},
      {"pkcs12-password", required_argument, NULL, 'K'},
      {"proxy", required_argument, NULL, 'x'},       {"proxy-host", required_argument, NULL, 'X'},
      {"proxy-port", required_argument, NULL, 'y'},  {"proxy-user", required_argument, NULL, 'u'},
      {"proxy-password", required_argument, NULL, 'w'},
      {"host", required_argument, NULL, 'h'},        {"port", required_argument, NULL, 'p'},
      {"path", required_argument, NULL, 'a'},        {"log", required_argument, NULL, 'l'},
      {"timeout", required_argument, NULL, 't'},     {"help", no_argument, NULL, 'H'},
      {NULL, 0, NULL, 0}};
  int c;
  memset(o, 0, sizeof *o);
  o->module_name = "token";
  o->host = "localhost";
  o->path = "/";
  o->log = "kv_sample_client.log";
  o->timeout = 30;
  o->proxy_type = PROXY_DIRECT;
  while ((c = getopt_long(argc, argv, "", longs, NULL)) != -1) {
    switch (c) {
      case 'd': o->db = optarg; break;
      case 'c': o->ca = optarg; break;
      case 'm': o->module_lib = optarg; break;
      case 'n': o->module_name = optarg; break;
      case 'P': o->pin = optarg; break;
      case 'F': o->pin_file = optarg; break;
      case 'k': o->pkcs12 = optarg; break;
      case 'K': o->pkcs12_password = optarg; break;
      case 'x': o->proxy_type = parse_proxy_type(optarg); break;
      case 'X': o->proxy_host = optarg; break;
      case 'y': o->proxy_port = parse_count(optarg); break;
      case 'u': o->proxy_user = optarg; break;
      case 'w': o->proxy_password = optarg; break;
      case 'h': o->host = optarg; break;
      case 'p': o->port = parse_count(optarg); break;
      case 'a': o->path = optarg; break;
      case 'l': o->log = optarg; break;
      case 't': o->timeout = parse_count(optarg); break;
      case 'H': usage(stdout); exit(0);
      default: return -1;
    }
  }
  if (optind != argc || o->db == NULL || o->ca == NULL || o->port <= 0 || o->proxy_type < 0 || o->timeout < 0) {
    return -1;
  }
  if ((o->module_lib == NULL) == (o->pkcs12 == NULL)) return -1;
  if (o->proxy_type != PROXY_DIRECT && (o->proxy_host == NULL || o->proxy_port <= 0)) return -1;
  return 0;
}

/* Sends the request and prints the reply until the server closes. */
static int request_page(PRFileDesc *ssl, const struct options *o) {
  char request[1024];
  char buf[4096];
  int status, len, total = 0;
  snprintf(request, sizeof request, "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n", o->path, o->host);
  status = kelvor_modsock_send(ssl, request, (int)strlen(request), o->timeout);
  if (report(MOD_SOCK, status, "kelvor_modsock_send(GET %s)", o->path) != 0) return status;
  printf("----- reply from %s:%d -----\n", o->host, o->port);
  for (;;) {
    len = (int)sizeof buf;
    status = kelvor_modsock_recv(ssl, buf, &len, o->timeout);
    if (status != 0) break;
    fwrite(buf, 1, (size_t)len, stdout);
    total += len;
  }
  printf("\n----- end of reply -----\n");
  /* The server ends its reply by closing the connection: the receive then
   * fails with *len 0, which is the good end; -1 is a real error. */
  if (len == 0) {
    printf("[%2d] %-62s -> server closed the connection after %d bytes\n", ++step_number,
           "kelvor_modsock_recv (until the server closed)", total);
    return total > 0 ? 0 : report(MOD_SOCK, status, "empty reply");
  }
  return report(MOD_SOCK, status, "kelvor_modsock_recv, after %d bytes", total);
}

/* kelvor_modssl_clienthandshake waits without a time-out: a server (or
 * proxy) that stops answering in the middle of the handshake holds it for
 * ever. This watchdog bounds it: unless the handshake has ended by the
 * deadline, another thread shuts the socket down, which wakes the
 * handshake's wait, and the handshake returns a failure status. */
struct handshake_watchdog {
  PRLock *lock;
  PRCondVar *ended;
  PRFileDesc *fd;
  PRIntervalTime limit;
  int handshake_ended;
  int fired;
  PRThread *thread;
};

static void watch_handshake(void *arg) {
  struct handshake_watchdog *w = (struct handshake_watchdog *)arg;
  const PRIntervalTime start = PR_IntervalNow();
  int fire = 0;
  PR_Lock(w->lock);
  while (!w->handshake_ended) {
    const PRIntervalTime waited = (PRIntervalTime)(PR_IntervalNow() - start);
    if (waited >= w->limit) {
      fire = w->fired = 1;
      break;
    }
    PR_WaitCondVar(w->ended, w->limit - waited);
  }
  PR_Unlock(w->lock);
  /* Outside the lock: the shutdown must not wait for the handshake's thread,
   * which takes the lock when it ends. The socket stays open (only its
   * connection is shut) until the caller joins this thread. */
  if (fire) PR_Shutdown(w->fd, PR_SHUTDOWN_BOTH);
}

/* Seconds as an NSPR interval. PR_SecondsToInterval wraps past 2^32 ticks
 * (4294967 s here) into a short interval; like the socket module's waits,
 * the bound stops at the longest interval NSPR's waits take (2^31 - 1
 * ticks, about 24.8 days). */
static PRIntervalTime interval_of_seconds(int seconds) {
  const PRUint64 longest = 0x7FFFFFFF;
  const PRUint64 ticks = (PRUint64)seconds * PR_TicksPerSecond();
  return (PRIntervalTime)(ticks > longest ? longest : ticks);
}

/* The status of a handshake that the watchdog cut: NSPR's time-out, in the
 * SSL module's class of wrapped errors, so that its text says what happened. */
#define HANDSHAKE_TIMED_OUT ((int)(SSL_ERR_NSPR | (-PR_IO_TIMEOUT_ERROR & 0xFFFF)))

/* The handshake, ended by a shutdown of the socket when it has not finished
 * within timeout seconds. Once the watchdog fired the connection is shut,
 * whatever the handshake returned: it can return 0 just as the shutdown
 * comes, and the connection is of no use then. */
static int bounded_handshake(PRFileDesc *fd, const char *host, int timeout, PRFileDesc **ssl) {
  struct handshake_watchdog w;
  int status;
  memset(&w, 0, sizeof w);
  w.fd = fd;
  /* At least a second: the handshake pushes NSS's layer onto fd as it
   * starts, and a shutdown must not meet that push. */
  if (timeout < 1) timeout = 1;
  w.limit = interval_of_seconds(timeout);
  w.lock = PR_NewLock();
  w.ended = w.lock != NULL ? PR_NewCondVar(w.lock) : NULL;
  if (w.ended != NULL) {
    w.thread = PR_CreateThread(PR_USER_THREAD, watch_handshake, &w, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
                               PR_JOINABLE_THREAD, 0);
  }
  if (w.thread == NULL) {
    fprintf(stderr, "cannot start the handshake's watchdog\n");
    status = 1;
  } else {
    status = kelvor_modssl_clienthandshake(fd, host, ssl);
    PR_Lock(w.lock);
    w.handshake_ended = 1;
    PR_NotifyCondVar(w.ended);
    PR_Unlock(w.lock);
    PR_JoinThread(w.thread);
    if (w.fired) {
      printf("     handshake not finished within %d s: connection shut down\n", timeout);
      if (status == 0) {
        printf("     (the handshake returned 0 as the connection was shut down)\n");
        status = HANDSHAKE_TIMED_OUT;
      }
    }
  }
  if (w.ended != NULL) PR_DestroyCondVar(w.ended);
  if (w.lock != NULL) PR_DestroyLock(w.lock);
  return status;
}

/* Chooses the client certificate on the token, or from the PKCS#12 file. */
static int choose_client_cert(const struct options *o) {
  int status;
  if (o->pkcs12 != NULL) {
    return report(MOD_SSL, kelvor_modssl_importUserCert(o->pkcs12, o->pkcs12_password),
                  "kelvor_modssl_importUserCert(%s)", o->pkcs12);
  }
  given_pin = o->pin;
  if (o->pin_file != NULL && (given_pin = read_pin_file(o->pin_file)) == NULL) return 1;
  if (report(MOD_SSL, kelvor_modssl_setPinCallback(pin_callback), "kelvor_modssl_setPinCallback") != 0) return 1;
  status = kelvor_modssl_addmodule(o->module_name, o->module_lib);
  if (report(MOD_SSL, status, "kelvor_modssl_addmodule(%s, %s)", o->module_name, o->module_lib) != 0) return status;
  return report(MOD_SSL, kelvor_modssl_authmodule(o->module_name), "kelvor_modssl_authmodule(%s)", o->module_name);
}

/* From the certificate choice to the closed connection. */
static int secured_request(const struct options *o) {
  PRFileDesc *fd = NULL, *ssl = NULL;
  CERTCertificate *cert;
  int status;

  if ((status = choose_client_cert(o)) != 0) return status;
  cert = kelvor_modssl_getcert();
  printf("     client certificate: %s\n", cert != NULL ? cert->subjectName : "(none)");
  if (o->proxy_type != PROXY_DIRECT) {
    status = kelvor_modsock_setproxy(o->proxy_type, o->proxy_host, o->proxy_port, o->proxy_user, o->proxy_password);
    report(MOD_SOCK, status, "kelvor_modsock_setproxy(%s:%d, type %d)", o->proxy_host, o->proxy_port, o->proxy_type);
  }
  if (status == 0) {
    status = kelvor_modsock_connect(o->host, o->port, o->timeout, &fd);
    report(MOD_SOCK, status, "kelvor_modsock_connect(%s, %d)%s", o->host, o->port,
           o->proxy_type != PROXY_DIRECT ? " through the proxy" : "");
  }
  if (status == 0) {
    status = bounded_handshake(fd, o->host, o->timeout, &ssl);
    report(MOD_SSL, status, "kelvor_modssl_clienthandshake(%s)", o->host);
  }
  if (status == 0) status = request_page(ssl, o);
  /* One descriptor: after a handshake, ssl and fd are the same. */
  if (fd != NULL) report(MOD_SOCK, kelvor_modsock_disconn(fd), "kelvor_modsock_disconn");
  if (cert != NULL) {
    CERT_DestroyCertificate(cert);
    printf("     client certificate reference released\n");
  }
  return status;
}

int main(int argc, char **argv) {
  struct options o;
  int status, result;

  if (parse_options(argc, argv, &o) != 0) {
    usage(stderr);
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);

  report(MOD_DBGLOG, kelvor_moddbglog_startup(), "kelvor_moddbglog_startup");
  report(MOD_DBGLOG, kelvor_moddbglog_initialize(), "kelvor_moddbglog_initialize");
  report(MOD_DBGLOG, kelvor_moddbglog_open(o.log, 0, 0), "kelvor_moddbglog_open(%s)", o.log);
  report(MOD_SSL, kelvor_modssl_initialize(&log_flag), "kelvor_modssl_initialize(&log_flag)");
  report(MOD_SOCK, kelvor_modsock_initialize(&log_flag), "kelvor_modsock_initialize(&log_flag)");

  status = kelvor_modssl_startup(o.db);
  if (report(MOD_SSL, status, "kelvor_modssl_startup(%s)", o.db) == 0) {
    status = kelvor_modssl_importCAcert(o.ca);
    if (report(MOD_SSL, status, "kelvor_modssl_importCAcert(%s)", o.ca) == 0) status = secured_request(&o);
  }
  result = status;

  status = kelvor_modssl_cleanup();
  report(MOD_SSL, status, "kelvor_modssl_cleanup");
  if (result == 0) result = status;
  report(MOD_SSL, kelvor_modssl_finallize(), "kelvor_modssl_finallize");
  report(MOD_SOCK, kelvor_modsock_finallize(), "kelvor_modsock_finallize");
  report(MOD_DBGLOG, kelvor_moddbglog_finallize(), "kelvor_moddbglog_finallize");
  report(MOD_DBGLOG, kelvor_moddbglog_cleanup(), "kelvor_moddbglog_cleanup");

  printf("%s (debug log: %s)\n", result == 0 ? "DONE: the secured request succeeded" : "FAILED", o.log);
  return result == 0 ? 0 : 1;
}
