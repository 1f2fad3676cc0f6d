# Sourced by the manual-page checks: they run only with man(1) and in a
# build that renders the pages.  PWD_POLICY_MAN_PAGES_BUILT=0 says the build
# was configured without scdoc and left the pages out on purpose: the check
# skips, saying so.  In any other build a missing page is a failure.
if ! command -v man >/dev/null; then
  echo "man(1) is not installed (apt-get install man-db): skipped"; exit 77
fi
if [ "${PWD_POLICY_MAN_PAGES_BUILT:-1}" != 1 ]; then
  echo "scdoc was not found when this build was configured, so it built no manual pages (apt-get install scdoc, then configure again): skipped"
  exit 77
fi
