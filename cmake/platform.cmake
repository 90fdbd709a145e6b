# The one place that decides which OS backend is built.
if(WIN32)
  set(KIV_WINDOWS ON)
  set(KIV_PLATFORM_DIR win32)
else()
  set(KIV_WINDOWS OFF)
  set(KIV_PLATFORM_DIR posix)
endif()
