# What every shipped Windows executable gets: a version resource (product, company, file and
# product version from the project's one version), an application manifest, and after
# linking its symbols split off (below) and an Authenticode signature when a certificate is
# given (scripts/sign-windows reads LUMO_SIGN_* from the build's environment and says so when it
# leaves the file unsigned).
# lumo-cap.exe is signed before lumo.exe embeds it, so the installed engine carries its own
# signature.
#
# The manifest: asInvoker (never an elevation prompt, never installer detection), per-monitor
# v2 DPI awareness (window rectangles and captures in real pixels), the Windows 7 to 11
# compatibility ids (without them Windows applies its older-program shims), and common
# controls 6 (message boxes drawn in the system's current style).
function(lumo_windows_executable target description)
  set(v ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  file(WRITE ${dir}/${target}.manifest.tmp
"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>
<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">
  <assemblyIdentity type=\"win32\" name=\"Brivan.Lumo.${target}\" version=\"${PROJECT_VERSION}.0\" processorArchitecture=\"amd64\"/>
  <description>${description}</description>
  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">
    <security>
      <requestedPrivileges>
        <requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>
      </requestedPrivileges>
    </security>
  </trustInfo>
  <compatibility xmlns=\"urn:schemas-microsoft-com:compatibility.v1\">
    <application>
      <supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>
      <supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>
      <supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>
      <supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>
    </application>
  </compatibility>
  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\">
    <windowsSettings>
      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>
      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, PerMonitor</dpiAwareness>
    </windowsSettings>
  </application>
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\" processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>
    </dependentAssembly>
  </dependency>
</assembly>
")
  configure_file(${dir}/${target}.manifest.tmp ${dir}/${target}.manifest COPYONLY)
  file(WRITE ${dir}/${target}-version.rc.tmp
"#pragma code_page(65001)
1 VERSIONINFO
FILEVERSION ${v}
PRODUCTVERSION ${v}
FILEFLAGSMASK 0x3f
FILEFLAGS 0
FILEOS 0x40004
FILETYPE 1
FILESUBTYPE 0
BEGIN
  BLOCK \"StringFileInfo\"
  BEGIN
    BLOCK \"041604b0\"
    BEGIN
      VALUE \"CompanyName\", \"Brivan\"
      VALUE \"FileDescription\", \"${description}\"
      VALUE \"FileVersion\", \"${PROJECT_VERSION}\"
      VALUE \"InternalName\", \"${target}\"
      VALUE \"OriginalFilename\", \"${target}.exe\"
      VALUE \"ProductName\", \"Brivan Lumo\"
      VALUE \"ProductVersion\", \"${PROJECT_VERSION}\"
    END
  END
  BLOCK \"VarFileInfo\"
  BEGIN
    VALUE \"Translation\", 0x0416, 1200
  END
END
1 24 \"${dir}/${target}.manifest\"
")
  configure_file(${dir}/${target}-version.rc.tmp ${dir}/${target}-version.rc COPYONLY)
  target_sources(${target} PRIVATE ${dir}/${target}-version.rc)
  set_source_files_properties(${dir}/${target}-version.rc PROPERTIES OBJECT_DEPENDS ${dir}/${target}.manifest)
  # Shipped without its symbol table, which stays beside the build as <name>.exe.debug, named
  # by the stripped file's .gnu_debuglink (with its CRC), so a crash address still resolves.
  # Stripped before signing: any later change to the file would void the signature.
  find_program(LUMO_MINGW_OBJCOPY x86_64-w64-mingw32-objcopy REQUIRED)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${LUMO_MINGW_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${LUMO_MINGW_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/sign-windows $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
