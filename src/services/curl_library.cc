#include "services/curl_library.h"

#include <dlfcn.h>

#ifndef TARVO_CURL_MINIMUM_NUM
#error "TARVO_CURL_MINIMUM and TARVO_CURL_MINIMUM_NUM must be set by the build"
#endif

namespace tarvo {

namespace {

// The oldest libcurl that has every function and option the download uses.
constexpr unsigned kMinimumCurlVersion = TARVO_CURL_MINIMUM_NUM;

// dlsym's result as the function pointer type of `slot`.
template <class F>
bool lookUp(void* library, const char* name, F& slot) {
  void* symbol = ::dlsym(library, name);
  slot = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

std::string loaderError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "";
}

}  // namespace

Result<CurlLibrary> loadCurlLibrary(const std::string& curlName, const std::string& zlibName) {
  // Neither library is ever closed: the download process ends with them.
  void* curl = ::dlopen(curlName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (curl == nullptr) return fail("libcurl no disponible: " + loaderError());
  // First of all: an older libcurl would lack a function, or refuse an
  // option with a text that does not say why.
  curl_version_info_data* (*versionInfo)(CURLversion stamp) = nullptr;
  if (!lookUp(curl, "curl_version_info", versionInfo)) return fail("libcurl no disponible: " + loaderError());
  const curl_version_info_data* version = versionInfo(CURLVERSION_NOW);
  if (version == nullptr || version->version_num < kMinimumCurlVersion) {
    const char* found = version != nullptr && version->version != nullptr ? version->version : "?";
    return fail(std::string("libcurl demasiado antigua: ") + found + " (se necesita " TARVO_CURL_MINIMUM
                " o posterior)");
  }
  CurlLibrary lib;
  const bool found =
      lookUp(curl, "curl_global_init", lib.globalInit) && lookUp(curl, "curl_easy_init", lib.easyInit) &&
      lookUp(curl, "curl_easy_setopt", lib.easySetopt) && lookUp(curl, "curl_easy_getinfo", lib.easyGetinfo) &&
      lookUp(curl, "curl_easy_cleanup", lib.easyCleanup) &&
      lookUp(curl, "curl_easy_strerror", lib.easyStrerror) && lookUp(curl, "curl_multi_init", lib.multiInit) &&
      lookUp(curl, "curl_multi_add_handle", lib.multiAddHandle) &&
      lookUp(curl, "curl_multi_remove_handle", lib.multiRemoveHandle) &&
      lookUp(curl, "curl_multi_perform", lib.multiPerform) &&
      lookUp(curl, "curl_multi_info_read", lib.multiInfoRead) && lookUp(curl, "curl_multi_poll", lib.multiPoll) &&
      lookUp(curl, "curl_multi_cleanup", lib.multiCleanup) &&
      lookUp(curl, "curl_multi_strerror", lib.multiStrerror) &&
      lookUp(curl, "curl_slist_append", lib.slistAppend) && lookUp(curl, "curl_slist_free_all", lib.slistFreeAll);
  if (!found) return fail("libcurl no disponible: " + loaderError());

  void* zlib = ::dlopen(zlibName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (zlib == nullptr) return fail("zlib no disponible: " + loaderError());
  if (!lookUp(zlib, "inflateInit2_", lib.inflateBegin) || !lookUp(zlib, "inflate", lib.inflateChunk) ||
      !lookUp(zlib, "inflateEnd", lib.inflateStop)) {
    return fail("zlib no disponible: " + loaderError());
  }

  // Searched among libcurl's own dependencies: found only when libcurl
  // runs on OpenSSL.
  if (!lookUp(curl, "SSL_CTX_set_msg_callback", lib.sslCtxSetMsgCallback) ||
      !lookUp(curl, "SSL_CTX_ctrl", lib.sslCtxCtrl)) {
    lib.sslCtxSetMsgCallback = nullptr;
    lib.sslCtxCtrl = nullptr;
  }
  ::dlerror();
  return lib;
}

}  // namespace tarvo
