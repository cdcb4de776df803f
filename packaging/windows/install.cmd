@echo off
rem Installs the agent as a Windows service. Run from an elevated prompt in the
rem folder that holds velto-etl-service.exe, velto-etl.exe and config.yaml:
rem   install.cmd [install folder]
rem The folder is closed to other users first, then the files are copied there;
rem velto-etl.exe install then protects config.yaml and the folders, registers
rem the service (the name from config.yaml, automatic start, recovery actions)
rem and starts the service.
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
rem velto-etl.exe runs from there as an administrator and would load a DLL
rem put beside it (the agent brings none); a folder made earlier by someone
rem else may hold one.
set "PLANTED="
for %%P in ("%DEST%\*.dll" "%DEST%\*.local" "%DEST%\*.manifest") do set "PLANTED=%%~nxP"
if defined PLANTED goto planted
rem Before any file goes in: owned by the administrators, and a list of its own
rem (a folder made directly under C:\ lets every user change what is in it).
rem velto-etl.exe install then sets the whole list, the service's account included.
icacls "%DEST%" /setowner *S-1-5-32-544 /q >nul
if errorlevel 1 exit /b 1
icacls "%DEST%" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX /q >nul
if errorlevel 1 exit /b 1
rem Run from the install folder itself: the programs are in place already.
for %%I in ("%SRC%.") do set "SRCDIR=%%~fI"
for %%I in ("%DEST%\.") do set "DESTDIR=%%~fI"
if /i "%SRCDIR%"=="%DESTDIR%" goto programs_done
rem A running service's program can be renamed but not replaced or deleted:
rem moved aside, and velto-etl.exe install restarts the service on the new one.
if exist "%DEST%\velto-etl-service.exe.old" del /f /q "%DEST%\velto-etl-service.exe.old"
if exist "%DEST%\velto-etl-service.exe" move /y "%DEST%\velto-etl-service.exe" "%DEST%\velto-etl-service.exe.old" >nul
if errorlevel 1 exit /b 1
rem New files take the folder's list; a file made there before keeps its own.
if exist "%DEST%\velto-etl.exe" del /f /q "%DEST%\velto-etl.exe"
copy /y "%SRC%velto-etl-service.exe" "%DEST%\" >nul
if errorlevel 1 exit /b 1
copy /y "%SRC%velto-etl.exe" "%DEST%\" >nul
if errorlevel 1 exit /b 1
:programs_done
if exist "%DEST%\config.yaml" goto config_done
if not exist "%SRC%config.yaml" goto config_done
copy /y "%SRC%config.yaml" "%DEST%\" >nul
if errorlevel 1 exit /b 1
:config_done

"%DEST%\velto-etl.exe" install
if errorlevel 1 exit /b 1
rem The old program is no longer running now.
if exist "%DEST%\velto-etl-service.exe.old" del /f /q "%DEST%\velto-etl-service.exe.old"
exit /b 0

:planted
echo %DEST% holds %PLANTED%, which velto-etl.exe would load: remove it or choose another folder 1>&2
exit /b 1
