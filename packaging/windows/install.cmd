@echo off
rem Installs the agent as a Windows service. Run from an elevated prompt in the
rem folder that holds velto-etl-service.exe, velto-etl.exe and config.yaml:
rem   install.cmd [install folder]
rem The files are copied there; velto-etl.exe install then registers the
rem service (the name from config.yaml, automatic start, recovery actions),
rem protects config.yaml and starts the service.
setlocal
set "DEST=%~1"
if "%DEST%"=="" set "DEST=%ProgramFiles%\VeltoETL"
set "SRC=%~dp0"

if not exist "%SRC%velto-etl-service.exe" (
  echo velto-etl-service.exe not found beside install.cmd 1>&2
  exit /b 1
)
if not exist "%SRC%velto-etl.exe" (
  echo velto-etl.exe not found beside install.cmd 1>&2
  exit /b 1
)

rem Exit codes checked with "if errorlevel", which every cmd honours for these.
if not exist "%DEST%\" mkdir "%DEST%"
if not exist "%DEST%\" exit /b 1
copy /y "%SRC%velto-etl-service.exe" "%DEST%\" >nul
if errorlevel 1 exit /b 1
copy /y "%SRC%velto-etl.exe" "%DEST%\" >nul
if errorlevel 1 exit /b 1
if exist "%DEST%\config.yaml" goto config_done
if not exist "%SRC%config.yaml" goto config_done
copy /y "%SRC%config.yaml" "%DEST%\" >nul
if errorlevel 1 exit /b 1
:config_done

"%DEST%\velto-etl.exe" install
if errorlevel 1 exit /b 1
exit /b 0
