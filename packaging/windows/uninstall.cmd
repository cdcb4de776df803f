@echo off
rem Stops and removes the agent's Windows service (the name from config.yaml
rem beside velto-etl.exe); the install folder and %ProgramData%\velto-etl are
rem left in place. Run from an elevated prompt:
rem   uninstall.cmd [install folder]
setlocal
set "DEST=%~1"
if "%DEST%"=="" set "DEST=%ProgramFiles%\VeltoETL"
"%DEST%\velto-etl.exe" uninstall
