REM Start-up file of the example drive C:
PATH C:\DOS;C:\UTIL
SET TEMP=C:\TEMP
PROMPT $P$G
C:\DOS\SHELL.EXE
