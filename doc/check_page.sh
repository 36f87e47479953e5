#!/bin/sh
# Fails when groff warns about a manual page. Usage: check_page.sh GROFF PAGE
warnings=$("$1" -man -Tutf8 -ww -z "$2" 2>&1) || exit 1
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
