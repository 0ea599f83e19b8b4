# Every address outside this computer that the program shows or opens, in one
# place. A link whose address is left empty is not shown: the test page and
# the window then link nowhere outside. The product web site is given without
# a final slash; its pages are the site followed by "/" and their name.
set(TESSALY_LINK_PRODUCT_SITE "" CACHE STRING
    "The product web site: the test page's canonical link, its watermark and the base of \"Learn More\"")
set(TESSALY_LINK_DONATE "" CACHE STRING "Target of the window's \"Donate\" button")
# The README as the package installs it, made into HTML for a browser.
set(TESSALY_LINK_HELP "file://${CMAKE_INSTALL_FULL_DOCDIR}/README.html" CACHE STRING
    "Target of the window's \"Need Help?\" button")
