// A real HTTP client for the integration tests: one GET with libcurl, its
// status, head and body.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vexa::test {

// libcurl's global set-up for the test program (one per program).
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

struct HttpResponse {
  CURLcode result = CURLE_FAILED_INIT;
  long status = 0;
  std::string content_type;
  std::string location;  // a redirect's target, not followed
  std::string headers;
  std::string body;
};

inline size_t http_append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One GET on `handle` (reused by the caller, so libcurl may keep a connection).
inline HttpResponse http_get(CURL* handle, const std::string& url) {
  HttpResponse r;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, http_append);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, http_append);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  r.result = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &r.status);
  char* text = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &text) == CURLE_OK && text) r.content_type = text;
  text = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &text) == CURLE_OK && text) r.location = text;
  return r;
}

inline HttpResponse http_get(const std::string& url) {
  CURL* handle = curl_easy_init();
  HttpResponse r = http_get(handle, url);
  curl_easy_cleanup(handle);
  return r;
}

}  // namespace vexa::test
