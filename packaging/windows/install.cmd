@echo off
rem Installs the agent as a Windows service. Run from an elevated prompt in the
rem folder that holds velto-etl-service.exe, velto-etl.exe and config.yaml:
rem   install.cmd [install folder]
rem The service name must match service_name in config.yaml (default below).
setlocal
set "SERVICE=VeltoETL-Gateway"
set "DEST=%~1"
if "%DEST%"=="" set "DEST=%ProgramFiles%\VeltoETL"
set "SRC=%~dp0"

sc.exe query "%SERVICE%" >nul 2>&1
if not errorlevel 1 (
  echo Service %SERVICE% is installed already: run uninstall.cmd first. 1>&2
  exit /b 1
)
if not exist "%SRC%velto-etl-service.exe" (
  echo velto-etl-service.exe not found beside install.cmd 1>&2
  exit /b 1
)

rem Exit codes checked with "if errorlevel", which every cmd honours for these.
if not exist "%DEST%\" mkdir "%DEST%"
if not exist "%DEST%\" exit /b 1
copy /y "%SRC%velto-etl-service.exe" "%DEST%\" >nul
if errorlevel 1 exit /b 1
if exist "%SRC%velto-etl.exe" copy /y "%SRC%velto-etl.exe" "%DEST%\" >nul
if exist "%DEST%\config.yaml" goto config_done
if not exist "%SRC%config.yaml" goto config_done
copy /y "%SRC%config.yaml" "%DEST%\" >nul
if errorlevel 1 exit /b 1
rem The file holds the gateway's token: only SYSTEM and administrators may read it.
icacls "%DEST%\config.yaml" /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F >nul
if errorlevel 1 exit /b 1
:config_done

sc.exe create "%SERVICE%" binPath= "\"%DEST%\velto-etl-service.exe\"" start= auto DisplayName= "Velto ETL Gateway"
if errorlevel 1 exit /b 1
sc.exe description "%SERVICE%" "Runs the cloud's data extraction jobs against the local database."
rem Restart after a crash, and after a stop with an error (failureflag 1).
sc.exe failure "%SERVICE%" reset= 86400 actions= restart/10000/restart/10000/restart/60000
sc.exe failureflag "%SERVICE%" 1
if not exist "%DEST%\config.yaml" goto no_config
sc.exe start "%SERVICE%"
exit /b 0
:no_config
echo Put config.yaml into "%DEST%", then: sc.exe start %SERVICE% 1>&2
exit /b 0
