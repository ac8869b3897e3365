/* Stand-ins for libcurl, which the tests load in its place. The download
   process asks a libcurl for its version before anything else, so that is
   where each stand-in acts; it has no other function. Built once plain,
   and once for each of these definitions:
     (none)           reports version 7.79.1, older than the download needs;
     STAND_IN_KILLED  the process is killed, as any program of its user could;
     STAND_IN_STOPPED the process is stopped, as any program of its user could. */
#include <curl/curl.h>
#include <signal.h>

curl_version_info_data* curl_version_info(CURLversion stamp) {
  static curl_version_info_data info;
  (void)stamp;
#if defined(STAND_IN_KILLED)
  raise(SIGKILL);
#elif defined(STAND_IN_STOPPED)
  raise(SIGSTOP);
#endif
  info.age = CURLVERSION_NOW;
  info.version = "7.79.1";
  info.version_num = 0x074f01;
  return &info;
}
