/* A stand-in for a libcurl older than the download needs, which the tests
   load in its place: it reports version 7.79.1 and has no other function,
   so a download that looked for anything before the version would fail
   with a different error. */
#include <curl/curl.h>

curl_version_info_data* curl_version_info(CURLversion stamp) {
  static curl_version_info_data info;
  (void)stamp;
  info.age = CURLVERSION_NOW;
  info.version = "7.79.1";
  info.version_num = 0x074f01;
  return &info;
}
