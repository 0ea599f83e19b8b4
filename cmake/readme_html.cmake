# Run as a script (cmake -P): writes the README as one HTML page for a
# browser, the body converted from Markdown by cmark (CommonMark, the dialect
# the README is written in), with a plain readable style and no outside file.
# Inputs: CMARK, SOURCE (README.md), OUTPUT (README.html), TITLE.
execute_process(COMMAND ${CMARK} --to html ${SOURCE} OUTPUT_VARIABLE body COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${OUTPUT} [=[<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>]=] "${TITLE}" [=[</title>
<style>
  body { max-width: 52rem; margin: 0 auto; padding: 1.5rem; font: 16px/1.55 Inter, system-ui, sans-serif;
         color: #1e293b; background: #ffffff; }
  h1, h2, h3 { line-height: 1.25; margin-top: 1.6em; }
  h1 { margin-top: 0.5em; }
  code, pre { font-family: 'JetBrains Mono', ui-monospace, monospace; font-size: 0.9em; }
  code { background: #f1f5f9; padding: 0.1em 0.3em; border-radius: 4px; }
  pre { background: #f1f5f9; padding: 0.8rem 1rem; border-radius: 6px; overflow-x: auto; }
  pre code { background: none; padding: 0; }
  @media (prefers-color-scheme: dark) {
    body { color: #e2e8f0; background: #0f172a; }
    code, pre { background: #1e293b; }
  }
</style>
</head>
<body>
]=] "${body}" [=[</body>
</html>
]=])
